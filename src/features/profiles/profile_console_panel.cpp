/*
 * Shows the live console of one tunnel profile, fed from two sources. _bootstrap() fills the view
 * with the text known so far and starts the tail of the Serena log. Until that tail is primed,
 * controller changes are compared with the marks and the new text is queued in the streamer; once
 * it is primed, its polls supply the text and controller changes only move the marks. Each start
 * of the tail has a generation, which the coroutines compare after every wait to find out whether
 * they are outdated.
 */
#include "features/profiles/profile_console_panel.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "controllers/profile_recent_log.h"
#include "core/background_task.h"
#include "utils/console_log_formatter.h"
#include "utils/console_stream_pacing.h"
#include "widgets/adaptive_row.h"
#include "widgets/app_action_button.h"
#include "widgets/console_log_view.h"
#include "widgets/console_streamer.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/presence_presentation.h"
#include "widgets/safe_text.h"
#include "widgets/surface_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace vendrel {

// The controller must not be null, as its clock is read at once. A source passed in takes the
// place of the controller's own, until setArguments() brings another controller.
ProfileConsolePanel::ProfileConsolePanel(AppController *controller, TunnelProfile profile, QWidget *parent,
                                         std::optional<DetailedTailSource> source)
    : QWidget(parent), _controller(controller), _clock(controller->clock()),
      _source(source ? std::move(*source) : DetailedTailSource::of(controller)), _profile(std::move(profile)) {
    // The order matters: _build() ends in _refreshHeader(), which reads the streamer, and
    // setView() needs the console that _build() makes.
    _streamer = new ConsoleStreamer(_clock, this);
    _streamer->setLiveGate([this] { return _liveGate(); });
    _build();
    _streamer->setView(_console);
    connect(_streamer, &ConsoleStreamer::streamingStateChanged, this, &ProfileConsolePanel::_refreshHeader);
    connect(_streamer, &ConsoleStreamer::contentChanged, this, &ProfileConsolePanel::_refreshHeader);
    connect(_streamer, &ConsoleStreamer::followTailChanged, this, &ProfileConsolePanel::_refreshHeader);
    _listener = connect(controller, &AppController::changed, this, &ProfileConsolePanel::_handleControllerChanged);
    // Comes last, because it writes to the streamer, the header and the marks.
    _bootstrap(_profile);
}

ProfileConsolePanel::~ProfileConsolePanel() {
    // No controller change may reach the panel while it is taken apart. The streamer is a child
    // and is deleted only by the base class destructor, so it is stopped and its view taken away
    // here.
    disconnect(_listener);
    _stopNativeTail();
    _streamer->stop();
    _streamer->setView(nullptr);
}

void ProfileConsolePanel::setArguments(AppController *controller, TunnelProfile profile) {
    const bool sameController = controller == _controller.data();
    // Only the name is compared. Other changes to the same profile arrive through the controller's
    // changed signal and currentProfile().
    if (sameController && profile.name() == _profile.name()) {
        return;
    }
    if (!sameController) {
        // The old connection has to go first, or changes of the former controller would still
        // reach this panel. Clock and source belong to the controller and are replaced with it.
        disconnect(_listener);
        _controller = controller;
        _clock = controller->clock();
        _source = DetailedTailSource::of(controller);
        _listener = connect(controller, &AppController::changed, this, &ProfileConsolePanel::_handleControllerChanged);
    }
    _profile = std::move(profile);
    _bootstrap(_profile);
}

TunnelProfile ProfileConsolePanel::currentProfile() const {
    if (_controller && _controller->snapshot()) {
        // Case is ignored here, unlike in listedProfileNamed(). When nothing matches, the panel's
        // own copy is returned, so callers always have a profile to work with.
        const QString key = _profile.name().toLower();
        for (const TunnelProfile &listed : _controller->snapshot()->profiles()) {
            if (listed.name().toLower() == key) {
                return listed;
            }
        }
    }
    return _profile;
}

// Live output counts only while both the window and the Profiles page are visible. The streamer
// and the polls share this test.
bool ProfileConsolePanel::_liveGate() const {
    return _controller && _controller->windowVisible() && _controller->profilesPageVisible();
}

// Dereferences the controller, so callers must know that it is still there.
void ProfileConsolePanel::_bootstrap(const TunnelProfile &profile) {
    ++_bootstraps;
    // Ends the running stream, so text queued for the former content does not follow the new one.
    _streamer->stop();
    // Marks the present text as shown, so the next controller change brings only what was added
    // after it.
    _marks.markShown(*_controller, profile);
    _streamer->followEnd();
    QString starting = ConsoleTextMarks::startingText(*_controller, profile);
    if (starting.trimmed().isEmpty()) {
        // A tunnel this run did not start sends no live text: its recent
        // events come from its log.
        starting = profileRecentLog(*_controller, profile);
    }
    _streamer->replaceContent(formatConsoleLog(starting));
    _refreshHeader();
    // Starting the tail restarts its state, so a prime or poll still waiting for the former
    // profile finds its generation outdated and gives up.
    _startNativeTail(profile);
}

// ------------------------------------------------------------- Serena tail

void ProfileConsolePanel::_stopNativeTail() { _tail.restart(); }

void ProfileConsolePanel::_startNativeTail(const TunnelProfile &profile) {
    _stopNativeTail();
    // The generation is read after the restart, so the coroutine carries the one now in force.
    fireAndForget(_primeAndPoll(profile, _tail.generation), QStringLiteral("profile console Serena tail"));
}

QCoro::Task<void> ProfileConsolePanel::_primeAndPoll(TunnelProfile profile, quint64 generation) {
    // The coroutine runs detached and the panel may be deleted while it waits, so members are
    // touched only after self has been tested.
    QPointer<ProfileConsolePanel> self(this);
    // setArguments() may replace _source during the wait; the local copy keeps the one in use
    // alive.
    const DetailedTailSource source = _source;
    bool primed = false;
    try {
        primed = co_await source.prime(std::move(profile));
    } catch (...) {
        primed = false; // an unreadable log leaves the panel on the tunnel events
    }
    // Both tests are needed: the panel may be gone, or it may have started another tail in the
    // meantime.
    if (!self || !self->_tail.isCurrent(generation)) {
        co_return;
    }
    _tail.primed = primed;
    _refreshHeader();
    if (!primed) {
        co_return;
    }
    // The view still holds the tunnel text from _bootstrap(). The flag makes the first log text
    // replace it instead of being added below.
    _tail.firstChunkPending = true;
    // The first poll runs at once, so the log does not have to wait for the first periodic one.
    co_await _pollNativeTail(generation);
    if (!self || !self->_tail.isCurrent(generation)) {
        co_return;
    }
    _tail.pollPeriodically(this, _clock, &ProfileConsolePanel::_pollNativeTail,
                           QStringLiteral("profile console Serena poll"));
}

QCoro::Task<void> ProfileConsolePanel::_pollNativeTail(quint64 generation) {
    QPointer<ProfileConsolePanel> self(this);
    // The tail's state gets the generation and the visibility, and decides whether this poll may
    // run.
    if (!_tail.beginPoll(generation, _liveGate())) {
        co_return;
    }
    const DetailedTailSource source = _source;
    SerenaLiveDelta chunk;
    try {
        // Asks for the current version of the profile at each poll, since the snapshot may have
        // changed since priming.
        chunk = co_await source.poll(currentProfile());
    } catch (...) {
        chunk = SerenaLiveDelta(); // an unreadable log reads as nothing new
    }
    if (!self || !self->_tail.isCurrent(generation)) {
        co_return;
    }
    // Follows the generation test, so a late answer to an outdated poll leaves the state of the
    // newer tail alone. A failed poll gets here too, as its error has become an empty chunk.
    _tail.endPoll();
    // Returning before takeFirstChunk() keeps the flag set, so an empty first poll does not wipe
    // the tunnel text.
    if (chunk.isEmpty()) {
        co_return;
    }
    if (_tail.takeFirstChunk()) {
        _streamer->stop();
        _streamer->replaceContent(formatConsoleLog(chunk.text()));
        _refreshHeader();
        co_return;
    }
    _streamer->queueText(chunk.text(), chunk.skippedLines());
}

// ------------------------------------------------------ controller changes

void ProfileConsolePanel::_handleControllerChanged() {
    if (!_controller) {
        return;
    }
    const TunnelProfile current = currentProfile();
    const QString live = _controller->profileLiveConsole(current);
    const QString console = current.consoleText();
    // The log supplies the text now. The marks still move along, so tunnel text that was passed
    // over is not taken for new later.
    if (_tail.primed) {
        _marks.set(live, console);
        return;
    }
    // While the detached runtime's live text exists, the profile's own
    // console text is only noted.
    const ConsoleTextMarks::Step step = _marks.advance(live, console, true);
    using Kind = ConsoleTextMarks::Step::Kind;
    // Either limit is enough: 6001 characters start over, and so do 36 line feeds in a short text,
    // while 6000 characters with 35 line feeds are queued. Live text is not measured.
    const bool large = step.kind == Kind::consoleText && (step.text.size() > kBootstrapChars ||
                                                           step.text.count(QLatin1Char('\n')) >= kBootstrapLineFeeds);
    if (step.kind == Kind::startOver || large) {
        _bootstrap(current);
        return;
    }
    if (!step.text.isEmpty()) {
        _streamer->queueText(step.text);
    }
}

void ProfileConsolePanel::_clearView() {
    const TunnelProfile current = currentProfile();
    // Clearing alone would not do: the marks are set to the present text as well, so what was
    // cleared does not come back with the next change.
    _streamer->clear();
    if (_controller) {
        _marks.markShown(*_controller, current);
    } else {
        _marks.set(QString(), current.consoleText());
    }
    _refreshHeader();
}

void ProfileConsolePanel::_resumeFollowTail() {
    if (!_streamer->followTail()) {
        _streamer->followEnd();
        _refreshHeader();
    }
}

// ------------------------------------------------------------------ views

void ProfileConsolePanel::_build() {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new SurfaceCard(nullptr, 0, this);
    card->contentLayout()->setSpacing(0);
    outer->addWidget(card);

    auto *header = new QWidget(card);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(16, 10, 10, 10);
    row->setSpacing(10);
    row->addWidget(new IconLabel(icons::terminal, 18, theme_color::muted(), header));
    QLabel *title = plainLabel(localizedText(this, QStringLiteral("processConsole")), header);
    QFont titleFont = AppTheme::font(TextStyle::caption);
    titleFont.setWeight(QFont::Black);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    title->setFont(titleFont);
    row->addWidget(title);
    _status = plainLabel(QString(), header);
    QFont statusFont = AppTheme::font(TextStyle::caption);
    statusFont.setPixelSize(11);
    statusFont.setWeight(QFont::Bold);
    _status->setFont(statusFont);
    // The Ignored policy keeps a long profile name from widening the panel; the label takes the
    // room left over by its stretch of 1.
    _status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(_status, 1);
    _followLive = new AppActionButton(AppActionButton::Variant::text, localizedText(this, QStringLiteral("followLive")),
                                      icons::toBottom, [this] { _resumeFollowTail(); }, header);
    row->addWidget(_followLive);
    _clear = new AppActionButton(AppActionButton::Variant::icon, QString(), icons::sweep, [this] { _clearView(); },
                                 header);
    _clear->setPlainToolTip(localizedText(this, QStringLiteral("clearConsoleView")));
    row->addWidget(_clear);
    card->contentLayout()->addWidget(header);

    card->contentLayout()->addWidget(makeDivider(card));

    _body = new QStackedWidget(card);
    _body->setObjectName(QStringLiteral("consoleBody"));
    _console = new ConsoleLogView(_body);
    _console->setAccessibleName(localizedText(this, QStringLiteral("processConsoleName")));
    _console->setInnerMargin(14);
    _waiting = plainLabel(localizedText(this, QStringLiteral("waitingRuntimeOutput")), _body);
    _waiting->setAlignment(Qt::AlignCenter);
    _waiting->setFont(AppTheme::monospaceFont(13));
    _waiting->setProperty("vendrelMuted", true);
    _body->addWidget(_console);
    _body->addWidget(_waiting);
    card->contentLayout()->addWidget(_body, 1);
    // Needs all the widgets above, as it styles them and then refreshes the header.
    _applyTheme();
}

void ProfileConsolePanel::_applyTheme() {
    const AppTheme &theme = AppTheme::current();
    // One switch can bring several events, and repeated calls for the same brightness end here.
    // The value is empty at first, so the call from _build() goes through.
    if (_themeApplied && *_themeApplied == theme.brightness) {
        return;
    }
    _themeApplied = theme.brightness;
    // Style sheets, not palettes: the application's style sheet would put
    // a palette set here back when the theme switches.
    _background = consoleBackgroundFor(theme);
    const QString css = cssColor(_background);
    _body->setStyleSheet(QStringLiteral("#consoleBody { background: %1; }").arg(css));
    _console->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; border: none; }").arg(css));
    _console->setTonePalette(consoleTonePaletteFor(theme));
    _waiting->setStyleSheet(QStringLiteral("background: %1;").arg(css));
    _refreshHeader();
}

void ProfileConsolePanel::changeEvent(QEvent *event) {
    // A theme switch arrives as a new application palette and style sheet.
    // These come while the application is still re-polishing its widgets,
    // in no fixed order, and a style sheet set from inside that pass could
    // lose to the pass (the console stayed in the old colours now and then),
    // so the panel's colours are set once the switch is over.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
        event->type() == QEvent::StyleChange) {
        // The flag folds a burst of events into one queued call. Before _build() has made the body
        // there is nothing to colour.
        if (_body && !_themeQueued) {
            _themeQueued = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Reset before the colours are applied, so a change event that arrives during
                    // that work can queue another call.
                    _themeQueued = false;
                    _applyTheme();
                },
                Qt::QueuedConnection);
        }
    }
    QWidget::changeEvent(event);
}

QColor ProfileConsolePanel::consoleBackground() const { return _background; }

void ProfileConsolePanel::_refreshHeader() {
    const AppTheme &theme = AppTheme::current();
    const QString name = currentProfile().name();
    QString text;
    QColor color;
    // Not streaming means everything is shown; otherwise a backlog being caught up is reported
    // with its size, and plain streaming comes last.
    if (!_streamer->isStreaming()) {
        text = localizedText(this, QStringLiteral("consoleLiveSynced"));
        color = presenceStatusColor(theme, TunnelPresenceState::ready);
    } else if (_streamer->isCatchingUp()) {
        text = localizedText(this, QStringLiteral("consoleCatchingUp"),
                             {{QStringLiteral("queued"), compactConsoleBacklog(_streamer->backlogShown())},
                              {QStringLiteral("profile"), name}});
        color = theme.primary;
    } else {
        text = localizedText(this, QStringLiteral("consoleStreaming"), {{QStringLiteral("profile"), name}});
        color = theme.primary;
    }
    // Called at every tick of a stream: only what changed is set again (a
    // style sheet set anew restyles and repaints the label).
    if (_status->text() != text) {
        _status->setText(text);
    }
    // The stored colour is invalid at first, so the first call sets the style sheet.
    if (color != _statusColor) {
        _statusColor = color;
        _status->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(color)));
    }
    // The button is offered only when the view has stopped following the end.
    _followLive->setVisible(!_streamer->followTail());
    _body->setCurrentWidget(_streamer->buffer().isEmpty() ? static_cast<QWidget *>(_waiting) : _console);
}

QString ProfileConsolePanel::statusText() const { return _status->text(); }

QString ProfileConsolePanel::consoleText() const { return _streamer->buffer().plainText(); }

bool ProfileConsolePanel::waitingShown() const { return _body->currentWidget() == _waiting; }

} // namespace vendrel
