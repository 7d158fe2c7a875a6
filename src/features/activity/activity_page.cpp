/*
 * Shows the console of one selected profile under a searchable strip of tabs. Text reaches the
 * streamer from two sources: controller changes, which bring the tunnel's own console, and a
 * periodic poll of Serena's log, which has precedence while it is primed and fresh. Selecting a
 * profile starts both over, and _marks holds the controller text already dealt with, so that only
 * what is new gets queued. _rebuild redraws the tabs and counts and ends in _refreshChrome, which
 * picks the visible panel. What a poll brings counts only while its generation is current.
 */
#include "features/activity/activity_page.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "controllers/app_controller.h"
#include "core/background_task.h"
#include "features/activity/activity_profile_tab.h"
#include "utils/console_log_formatter.h"
#include "widgets/app_action_button.h"
#include "widgets/console_log_view.h"
#include "widgets/console_streamer.h"
#include "widgets/console_tone_palette.h"
#include "widgets/empty_panel.h"
#include "widgets/focus_ring.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/profile_shown_presence.h"
#include "widgets/safe_text.h"
#include "widgets/section_header.h"
#include "widgets/surface_card.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace vendrel {

namespace {

std::optional<TunnelProfile> profileByName(const QList<TunnelProfile> &profiles, const std::optional<QString> &name) {
    if (!name) {
        return std::nullopt;
    }
    for (const TunnelProfile &profile : profiles) {
        if (profile.name() == *name) {
            return profile;
        }
    }
    return std::nullopt;
}

} // namespace

ActivityPage::ActivityPage(AppController *controller, QWidget *parent, std::optional<DetailedTailSource> source)
    : QWidget(parent), _controller(controller), _clock(controller->clock()),
      _source(source ? std::move(*source) : DetailedTailSource::of(controller)) {
    _streamer = new ConsoleStreamer(_clock, this);
    _streamer->setLiveGate([this] { return _liveGate(); });
    _build();
    _streamer->setView(_console);
    connect(_streamer, &ConsoleStreamer::streamingStateChanged, this, &ActivityPage::_refreshStream);
    connect(_streamer, &ConsoleStreamer::contentChanged, this, &ActivityPage::_refreshStream);

    _signature = uiSignature(*controller, _listed());
    connect(controller, &AppController::changed, this, &ActivityPage::_handleControllerChanged);
    // Selects without a rebuild of its own, as the _rebuild below draws everything in one go and
    // also runs when there is no profile to select.
    _loadInitialProfile();
    _rebuild();
}

ActivityPage::~ActivityPage() {
    // The base class deletes the child objects only after this body, so polling ends and the
    // streamer lets go of the console while both still exist.
    _stopNativeTail();
    _streamer->stop();
    _streamer->setView(nullptr);
}

// ------------------------------------------------------------------ lists

QList<TunnelProfile> ActivityPage::listedProfiles(const std::optional<ManagerSnapshot> &snapshot) {
    // Names are trimmed and blank ones dropped; of two profiles with the same trimmed name the
    // later takes the earlier one's place. The names "b", " a " and "a" therefore give the third
    // profile followed by the first. Case counts here, so "A" and "a" remain two profiles.
    QList<TunnelProfile> profiles;
    if (!snapshot) {
        return profiles;
    }
    for (const TunnelProfile &listed : snapshot->profiles()) {
        const QString name = listed.name().trimmed();
        if (name.isEmpty()) {
            continue;
        }
        TunnelProfileData data = listed.data();
        data.name = name;
        TunnelProfile profile(std::move(data));
        const auto earlier = std::find_if(profiles.begin(), profiles.end(),
                                          [&](const TunnelProfile &p) { return p.name() == name; });
        if (earlier != profiles.end()) {
            *earlier = profile;
        } else {
            profiles.append(profile);
        }
    }
    // The order ignores case; the stable sort keeps "Alpha" and "alpha" in the order they arrived,
    // so their tabs do not swap places without cause.
    std::stable_sort(profiles.begin(), profiles.end(), [](const TunnelProfile &a, const TunnelProfile &b) {
        return a.name().toLower() < b.name().toLower();
    });
    return profiles;
}

// Folds what the tabs show into one number, so that a change of console text alone causes no
// rebuild. Each profile is hashed by itself and then mixed into the running seed, which makes the
// order count too. A missing pid or activity time enters as -1. Anything new that a tab displays
// has to be added here, or a change to it alone leaves the tab as it was.
size_t ActivityPage::uiSignature(const AppController &controller, const QList<TunnelProfile> &profiles) {
    size_t seed = 0;
    for (const TunnelProfile &p : profiles) {
        const ProfileShownPresence shown = profileShownPresence(nullptr, controller, p);
        const size_t one =
            qHashMulti(0, p.name(), int(p.state()), int(p.presenceState()), p.pid().value_or(-1), p.lastMessage(),
                       p.lastAiActivityAt() ? p.lastAiActivityAt()->toMSecsSinceEpoch() : qint64(-1), p.aiClientName(),
                       p.isAiClientSeen(), int(shown.state), shown.label);
        seed = qHashMulti(seed, one);
    }
    return seed;
}

QString ActivityPage::recentPreview(const QString &text) {
    if (text.size() <= kPreviewChars) {
        return text;
    }
    // At least 1 here, so the search below never starts at a negative index, which Qt would count
    // from the end. Were kPreviewChars 5, the 8 characters "ab\ncdefg" would be cut at 3; the
    // search from 2 finds the line feed there, and "cdefg" is returned whole. Without a line feed
    // the text is cut in the middle of its line.
    const qsizetype cut = text.size() - kPreviewChars;
    // From one before the cut, so that a line starting exactly at the cut
    // is kept whole.
    const qsizetype lineFeed = text.indexOf(QLatin1Char('\n'), cut - 1);
    return lineFeed < 0 ? text.mid(cut) : text.mid(lineFeed + 1);
}

QList<TunnelProfile> ActivityPage::_listed() const {
    static const QList<TunnelProfile> none;
    const bool listed = _controller && _controller->snapshot();
    const QList<TunnelProfile> &source = listed ? _controller->snapshot()->profiles() : none;
    // The list is implicitly shared, so sharing data with the kept copy proves that it is
    // unchanged, without comparing profiles. Holding the copy matters: its memory cannot be freed
    // and reused for another list that would then pass for the same. The sorted list and the index
    // of positions into it are renewed together.
    if (!_listedFrom || !_listedFrom->isSharedWith(source)) {
        _listedFrom = source;
        _listedProfiles = listed ? listedProfiles(_controller->snapshot()) : QList<TunnelProfile>();
        _listedIndex.clear();
        for (qsizetype i = 0; i < _listedProfiles.size(); ++i) {
            _listedIndex.insert(_listedProfiles[i].name(), i);
        }
        ++_listBuilds;
    }
    return _listedProfiles;
}

std::optional<TunnelProfile> ActivityPage::_listedNamed(const std::optional<QString> &name) const {
    if (!name) {
        return std::nullopt;
    }
    // This call comes before the lookup because it also renews _listedIndex when the snapshot has
    // changed; a position found earlier could belong to an older list.
    const QList<TunnelProfile> listed = _listed();
    const auto found = _listedIndex.constFind(*name);
    if (found == _listedIndex.constEnd()) {
        return std::nullopt;
    }
    return listed[*found];
}

// Leaves _selected alone and only tells what can be shown under the current search. With alpha,
// beta and gamma listed and beta selected, an empty search gives beta, "al" gives alpha as the
// first match, and "zz" gives none. _rebuild later moves the selection to the result.
std::optional<TunnelProfile> ActivityPage::_shownProfile(const QList<TunnelProfile> &listed) const {
    // The search narrows the console as it narrows the tabs: a profile it
    // hides is not shown.
    const QString needle = _query.trimmed().toLower();
    QList<TunnelProfile> profiles;
    for (const TunnelProfile &profile : listed) {
        if (needle.isEmpty() || profile.name().toLower().contains(needle)) {
            profiles.append(profile);
        }
    }
    if (auto selected = profileByName(profiles, _selected)) {
        return selected;
    }
    if (profiles.isEmpty()) {
        return std::nullopt;
    }
    return profiles.first();
}

bool ActivityPage::_liveGate() const {
    return _controller && _controller->windowVisible() && _controller->activityPageVisible();
}

// -------------------------------------------------------------- selection

void ActivityPage::_loadInitialProfile() {
    const QList<TunnelProfile> profiles = _listed();
    if (profiles.isEmpty()) {
        return;
    }
    // The remembered profile may have left the list, in which case the first one stands in.
    // Nothing is selected yet, so _selectProfile sees a change and saves the name again.
    std::optional<TunnelProfile> initial = profileByName(profiles, _preferences.loadLastProfileNameSync());
    _selectProfile(initial ? *initial : profiles.first(), false);
}

// The order matters. Streaming stops before the content is replaced, so the previous profile's
// text does not run on into the new console. The marks are set to the text the controller holds
// now, so the next change queues only what came after it. The tail starts last, when _selected
// already names the profile it is to read. Selecting the same profile again reloads its text and
// tail but saves nothing.
void ActivityPage::_selectProfile(const TunnelProfile &profile, bool rebuild) {
    const bool changed = _selected != profile.name();
    _streamer->stop();
    _selected = profile.name();
    _marks.markShown(*_controller, profile);
    _streamer->followEnd();
    _streamer->replaceContent(formatConsoleLog(recentPreview(ConsoleTextMarks::startingText(*_controller, profile))));
    if (changed) {
        // A failed save keeps the selection; the failure is only logged.
        fireAndForget(_preferences.saveLastProfileName(profile.name()), QStringLiteral("remember activity profile"));
    }
    if (rebuild) {
        _rebuild();
    }
    // Waits for the event loop, because a tab that _rebuild has just added gets its place in the
    // strip only when the layout runs.
    QTimer::singleShot(0, this, &ActivityPage::_centreSelectedTab);
    _startNativeTail();
}

void ActivityPage::_setQuery(const QString &query) {
    // The clear icon leads here twice, once through textChanged and once by its own call; the
    // second finds the query unchanged and stops.
    if (query == _query) {
        return;
    }
    _query = query;
    _rebuild();
    _strip->horizontalScrollBar()->setValue(0);
}

// Empties the view only. Marking the controller's text as shown keeps the cleared lines from
// coming back with the next change, while later text still streams in.
void ActivityPage::_clearViewForShown() {
    const auto shown = _shownProfile(_listed());
    _streamer->clear();
    if (shown) {
        _marks.markShown(*_controller, *shown);
    }
    _refreshChrome();
}

// ------------------------------------------------------------- Serena tail

void ActivityPage::_stopNativeTail() { _tail.restart(); }

void ActivityPage::_startNativeTail() {
    // The restart outdates polls begun for an earlier selection. The extra immediate poll then
    // spares the user the wait for the first interval.
    _tail.restart();
    const QString name = QStringLiteral("activity Serena poll");
    _tail.pollPeriodically(this, _clock, &ActivityPage::_pollNativeTail, name);
    _tail.pollNow(this, &ActivityPage::_pollNativeTail, name);
}

// One round of the tail: prime when needed, poll, then show what came. The page can be destroyed
// or another profile selected during either co_await, so self is tested first and the generation
// second before a member is touched. A round found outdated leaves without endPoll, since the
// tail's state then belongs to a newer generation.
QCoro::Task<void> ActivityPage::_pollNativeTail(quint64 generation) {
    QPointer<ActivityPage> self(this);
    if (!_tail.beginPoll(generation, _liveGate())) {
        co_return;
    }
    // This copy lives in the coroutine's frame, so prime and poll still have their source if the
    // page goes away while they are awaited.
    const DetailedTailSource source = _source;
    bool failed = false;
    try {
        const std::optional<TunnelProfile> profile = _listedNamed(_selected);
        bool proceed = profile.has_value();
        if (proceed && !_tail.primed) {
            const qint64 now = _clock->monotonicMs();
            if (_tail.nextPrimeAtMs && now < *_tail.nextPrimeAtMs) {
                proceed = false;
            } else if (!_tail.resumable) {
                // Set before the attempt, so that a prime returning false is not repeated by each
                // poll but only after kPrimeRetryMs.
                _tail.nextPrimeAtMs = now + kPrimeRetryMs;
                const bool primed = co_await source.prime(*profile);
                if (!self || !self->_tail.isCurrent(generation) || !primed) {
                    proceed = false;
                } else {
                    _tail.primed = true;
                    _tail.firstChunkPending = true;
                    // Starts the clock of Serena's silence even if no text follows. With no time
                    // set, _handleControllerChanged would count Serena as fresh without end.
                    _tail.lastSerenaDataMs = now;
                }
            }
            // Resumable: the view shows the log up to where the tail stands.
            // Priming it again would move it on to the newest history and
            // leave what came meanwhile unsaid, so the tail is read on from
            // there, and Serena's text follows again once it brings some.
        }
        SerenaLiveDelta chunk;
        if (proceed) {
            chunk = co_await source.poll(*profile);
            proceed = self && self->_tail.isCurrent(generation) && !chunk.isEmpty();
        }
        if (proceed) {
            _tail.lastSerenaDataMs = _clock->monotonicMs();
            // True when the tail had been given up and is now read on from where it stood. The
            // fallback note is then still visible and has to go, hence the refresh further down.
            const bool resumed = !_tail.primed;
            _tail.primed = true;
            if (_tail.takeFirstChunk()) {
                // The prime starts some way back in the log: this first chunk is
                // the recent history and replaces the view at once.
                _streamer->stop();
                // Looked up again because the snapshot may have changed during the awaits; the
                // older copy serves if the profile has left the list. Marking it keeps tunnel text
                // already there from being streamed onto Serena's log.
                const auto current = _listedNamed(_selected);
                _marks.markShown(*_controller, current ? *current : *profile);
                _streamer->replaceContent(formatConsoleLog(recentPreview(chunk.text())));
                _tail.resumable = true;
                _refreshChrome();
            } else {
                // Onto what the view shows, with the count of the lines the
                // read left out.
                _streamer->queueText(chunk.text(), chunk.skippedLines());
                if (resumed) {
                    _refreshChrome();
                }
            }
        }
    } catch (...) {
        // Only noted here, since the page may be gone by now; the tail is put right below, once
        // self and the generation have been checked.
        failed = true;
    }
    if (!self || !self->_tail.isCurrent(generation)) {
        co_return;
    }
    _tail.endPoll();
    if (failed) {
        _tail.unprime(_clock->monotonicMs() + kPrimeRetryMs);
        _refreshChrome();
    }
}

// ------------------------------------------------------ controller changes

void ActivityPage::_handleControllerChanged() {
    if (!_controller) {
        return;
    }
    // The cases are settled in order, each returning when it applies: no profiles, a selection
    // that has left the list, Serena's log in charge, and last the tunnel's own text. Later cases
    // rely on the earlier ones, so a selected profile is certain from the third on.
    const QList<TunnelProfile> profiles = _listed();
    const size_t signature = uiSignature(*_controller, profiles);
    const bool signatureChanged = signature != _signature;
    _signature = signature;

    if (profiles.isEmpty()) {
        _stopNativeTail();
        if (!_selected && _streamer->buffer().isEmpty() && !signatureChanged) {
            return;
        }
        _streamer->stop();
        _selected.reset();
        _streamer->clear();
        _marks.clear();
        _rebuild();
        return;
    }
    const std::optional<TunnelProfile> selected = profileByName(profiles, _selected);
    if (!selected) {
        _selectProfile(profiles.first());
        return;
    }
    const QString live = _controller->profileLiveConsole(*selected);
    const QString console = selected->consoleText();

    if (_tail.primed) {
        const bool serenaFresh =
            !_tail.lastSerenaDataMs || _clock->monotonicMs() - *_tail.lastSerenaDataMs < kSerenaSilenceMs;
        // Serena's log stays in charge unless the tunnel's console has moved on and
        // kSerenaSilenceMs or more have passed without Serena text; at exactly that limit she
        // already counts as silent. While she is in charge the tunnel's text is only marked, not
        // shown. When the switch happens the marks are left as they were, so that advance below
        // still finds the text that led to it.
        if (console == _marks.console || serenaFresh) {
            _marks.set(live, console);
            if (signatureChanged) {
                _rebuild();
            }
            return;
        }
        // The tunnel moved on while Serena stayed silent: back to the tunnel
        // events; the next poll primes again at once.
        _tail.unprime(std::nullopt);
    }

    const ConsoleTextMarks::Step step = _marks.advance(live, console);
    if (step.kind == ConsoleTextMarks::Step::Kind::startOver) {
        // The controller cut or replaced its buffer: start from the whole
        // console again rather than stream a wrong difference.
        _streamer->stop();
        _streamer->replaceContent(formatConsoleLog(_controller->profileConsole(*selected)));
        _rebuild();
        return;
    }
    if (!step.text.isEmpty()) {
        _streamer->queueText(step.text);
    }
    // _rebuild ends in _refreshChrome, so the lighter call is made only when the tabs can stay as
    // they are.
    if (signatureChanged) {
        _rebuild();
    } else {
        _refreshChrome();
    }
}

// ------------------------------------------------------------------ views

void ActivityPage::_build() {
    // The order in which pages join a stack fixes the indexes used elsewhere: in _pickerStack 0 is
    // the search with its tabs and 1 the line for no profile; in _stripStack 0 is the tabs and 1
    // the no-match row. A fixed text given here must be set in _retranslate as well, or it keeps
    // the old language after a switch.
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    _clearView = new AppActionButton(t("clearView"), icons::cleaning, [this] { _clearViewForShown(); });
    _header = new SectionHeader(t("activity"), t("activitySubtitle"), {_clearView}, this);
    page->addWidget(_header);
    page->addSpacing(16);

    // The profile picker.
    auto *pickerCard = new SurfaceCard(nullptr, 14, this);
    _pickerStack = new QStackedWidget(pickerCard);
    pickerCard->contentLayout()->addWidget(_pickerStack);

    auto *withProfiles = new QWidget(_pickerStack);
    auto *picker = new QVBoxLayout(withProfiles);
    picker->setContentsMargins(0, 0, 0, 0);
    picker->setSpacing(8);
    auto *searchRow = new QHBoxLayout();
    searchRow->setSpacing(12);
    _search = new QLineEdit(withProfiles);
    _search->setPlaceholderText(t("searchProjects"));
    _search->setAccessibleName(t("searchProjects"));
    // Qt's own clear button stays off because the _clearSearch action takes its place, with a
    // translated name and an icon in the theme's colour.
    _search->setClearButtonEnabled(false);
    // The icons are drawn in the theme's colours (see _applyTheme).
    _searchIcon = _search->addAction(QIcon(), QLineEdit::LeadingPosition);
    _searchIcon->setText(t("searchProjects"));
    connect(_searchIcon, &QAction::triggered, _search, [this] { _search->setFocus(Qt::OtherFocusReason); });
    _clearSearch = _search->addAction(QIcon(), QLineEdit::TrailingPosition);
    // The action's text is the name its button is read by.
    _clearSearch->setText(t("clearSearch"));
    _clearSearch->setToolTip(plainToolTip(t("clearSearch")));
    _clearSearch->setVisible(false);
    connect(_clearSearch, &QAction::triggered, this, [this] {
        _search->clear();
        _setQuery(QString());
    });
    connect(_search, &QLineEdit::textChanged, this, [this](const QString &text) { _setQuery(text); });
    searchRow->addWidget(_search, 1);
    _count = plainLabel(QString(), withProfiles);
    QFont countFont = AppTheme::font(TextStyle::caption);
    countFont.setWeight(QFont::Black);
    _count->setFont(countFont);
    _count->setProperty("vendrelMuted", true);
    searchRow->addWidget(_count);
    picker->addLayout(searchRow);

    _stripStack = new QStackedWidget(withProfiles);
    _strip = new QScrollArea(_stripStack);
    _strip->setAccessibleName(t("profileListName"));
    FocusRing::add(_strip);
    _strip->setFrameShape(QFrame::NoFrame);
    _strip->setWidgetResizable(true);
    // The bar only when the tabs overflow; its room is kept either way, so
    // the page does not jump when it comes.
    _strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *tabsHost = new QWidget(_strip);
    tabsHost->setAutoFillBackground(false);
    _tabsRow = new QHBoxLayout(tabsHost);
    _tabsRow->setContentsMargins(0, 2, 0, 10);
    _tabsRow->setSpacing(10);
    _tabsRow->addStretch(1);
    _strip->setWidget(tabsHost);
    _strip->viewport()->setAutoFillBackground(false);
    _stripStack->addWidget(_strip);

    auto *noMatchRow = new QWidget(_stripStack);
    auto *noMatch = new QHBoxLayout(noMatchRow);
    noMatch->setContentsMargins(0, 8, 0, 8);
    noMatch->addWidget(new IconLabel(icons::searchOff, 18, theme_color::muted(), noMatchRow));
    _noMatch = plainLabel(QString(), noMatchRow);
    _noMatch->setProperty("vendrelMuted", true);
    _noMatch->setWordWrap(true);
    noMatch->addWidget(_noMatch, 1);
    _stripStack->addWidget(noMatchRow);
    picker->addWidget(_stripStack);
    _pickerStack->addWidget(withProfiles);

    _noProfile = plainLabel(t("noProfileAvailable"), _pickerStack);
    _noProfile->setProperty("vendrelMuted", true);
    _pickerStack->addWidget(_noProfile);
    page->addWidget(pickerCard);

    // The note shown while the tunnel events stand in for Serena's log.
    _fallbackNote = new QWidget(this);
    auto *note = new QHBoxLayout(_fallbackNote);
    note->setContentsMargins(4, 10, 4, 0);
    note->setSpacing(8);
    note->addWidget(new IconLabel(icons::info, 16, theme_color::muted(), _fallbackNote), 0, Qt::AlignTop);
    _noteText = plainLabel(t("activitySerenaFallback"), _fallbackNote);
    _noteText->setFont(AppTheme::font(TextStyle::caption));
    _noteText->setProperty("vendrelMuted", true);
    _noteText->setWordWrap(true);
    note->addWidget(_noteText, 1);
    page->addWidget(_fallbackNote);
    page->addSpacing(12);

    // The console.
    auto *consoleCard = new SurfaceCard(nullptr, 0, this);
    _bodyStack = new QStackedWidget(consoleCard);
    consoleCard->contentLayout()->addWidget(_bodyStack);
    _noProfilePanel = new EmptyPanel(icons::hub, t("noProfileAvailable"), t("createProfileBeforeLog"), _bodyStack);
    _console = new ConsoleLogView(_bodyStack);
    _console->setAccessibleName(t("mcpRuntimeConsole"));
    _console->setInnerMargin(14);
    _waitingPanel = new EmptyPanel(icons::terminal, QString(), t("waitingForProfileDetail"), _bodyStack);
    _bodyStack->addWidget(_noProfilePanel);
    _bodyStack->addWidget(_console);
    _bodyStack->addWidget(_waitingPanel);
    page->addWidget(consoleCard, 1);
    _applyTheme();
}

void ActivityPage::_applyTheme() {
    const AppTheme &theme = AppTheme::current();
    // One theme switch can bring several of the events that lead here, and only the first has work
    // to do. Themes are told apart by brightness alone, so two of the same brightness count as
    // one.
    if (_themeApplied && *_themeApplied == theme.brightness) {
        return;
    }
    _themeApplied = theme.brightness;
    _searchIcon->setIcon(glyphIcon(icons::search, theme.onSurfaceVariant));
    _clearSearch->setIcon(glyphIcon(icons::close, theme.onSurfaceVariant));
    _console->setTonePalette(consoleTonePaletteFor(theme));
}

void ActivityPage::_retranslate() {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    _header->titleLabel()->setText(t("activity"));
    _header->setSubtitle(t("activitySubtitle"));
    _clearView->setText(t("clearView"));
    _search->setPlaceholderText(t("searchProjects"));
    _search->setAccessibleName(t("searchProjects"));
    _searchIcon->setText(t("searchProjects"));
    _clearSearch->setText(t("clearSearch"));
    _clearSearch->setToolTip(plainToolTip(t("clearSearch")));
    _noProfile->setText(t("noProfileAvailable"));
    _noteText->setText(t("activitySerenaFallback"));
    _noProfilePanel->titleLabel()->setText(t("noProfileAvailable"));
    _noProfilePanel->detailLabel()->setText(t("createProfileBeforeLog"));
    _waitingPanel->detailLabel()->setText(t("waitingForProfileDetail"));
    _console->setAccessibleName(t("mcpRuntimeConsole"));
    _strip->setAccessibleName(t("profileListName"));
    _rebuild(); // the count, the no-match row and the waiting title
}

void ActivityPage::changeEvent(QEvent *event) {
    // Change events can arrive before _build has made the widgets; a null _console marks that
    // time, here and in the theme branch below.
    if (event->type() == QEvent::LanguageChange && _console) {
        _retranslate();
    }
    // A theme switch arrives as a new application palette and style sheet.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
        event->type() == QEvent::StyleChange) {
        if (_console) {
            _applyTheme();
        }
    }
    QWidget::changeEvent(event);
}

void ActivityPage::_rebuild() {
    const QList<TunnelProfile> profiles = _listed();
    const std::optional<TunnelProfile> shown = _shownProfile(profiles);
    const QString trimmed = _query.trimmed();
    const QString needle = trimmed.toLower();
    QList<TunnelProfile> filtered;
    for (const TunnelProfile &profile : profiles) {
        if (needle.isEmpty() || profile.name().toLower().contains(needle)) {
            filtered.append(profile);
        }
    }

    _pickerStack->setCurrentIndex(profiles.isEmpty() ? 1 : 0);
    _clearSearch->setVisible(!_query.isEmpty());
    // The wording goes by the query as typed, the filter by the trimmed one. With five profiles
    // and two matches for "al" the values are 2 and 5; a query of blanks filters nothing and gives
    // 5 and 5.
    _count->setText(_query.isEmpty()
                        ? localizedText(this, QStringLiteral("projectsCount"), {{QStringLiteral("count"), profiles.size()}})
                        : localizedText(this, QStringLiteral("visibleProjectsCount"),
                                        {{QStringLiteral("visible"), filtered.size()},
                                         {QStringLiteral("total"), profiles.size()}}));
    _noMatch->setText(localizedText(this, QStringLiteral("noProjectsMatch"), {{QStringLiteral("query"), trimmed}}));
    _stripStack->setCurrentIndex(filtered.isEmpty() ? 1 : 0);

    // Tabs in list order, reusing each profile's tab.
    while (QLayoutItem *item = _tabsRow->takeAt(0)) {
        // Deletes the layout's item, not the tab in it: the tab belongs to the strip's host widget
        // and is reused below through _tabs.
        delete item;
    }
    QSet<QString> kept;
    for (const TunnelProfile &profile : filtered) {
        // A name seen for the first time gets an empty entry, which the new tab then fills through
        // this reference. Nothing may be inserted into _tabs while the reference is in use, as
        // that could move the entry.
        QPointer<ActivityProfileTab> &tab = _tabs[profile.name()];
        if (!tab) {
            // Made inside the strip, so that its texts read the page's language.
            QPointer<ActivityPage> self(this);
            tab = new ActivityProfileTab(_clock, [self](const QString &name) {
                if (!self) {
                    return;
                }
                // The tab hands back only its name, so the profile is taken from the current list,
                // which may have changed since the tab was made.
                const auto chosen = self->_listedNamed(name);
                if (chosen && self->_selected != chosen->name()) {
                    self->_selectProfile(*chosen);
                }
            }, _strip->widget());
        }
        // A managed project's tunnel reads as its card does.
        tab->setProfile(profile, _controller ? std::optional(profileShownPresence(this, *_controller, profile))
                                             : std::nullopt);
        // Goes by the shown profile rather than _selected, so the first match is highlighted at
        // once when the search hides the selection.
        tab->setSelected(shown && shown->name() == profile.name());
        tab->show();
        _tabsRow->addWidget(tab);
        kept.insert(profile.name());
    }
    _tabsRow->addStretch(1);
    // The strip is as tall as its tabs and its scroll bar, never clipping them.
    int tabHeight = 0;
    for (const TunnelProfile &profile : filtered) {
        tabHeight = std::max(tabHeight, _tabs[profile.name()]->sizeHint().height());
    }
    // With no tab to measure, the height stays as it was. Tabs 60 pixels high and a bar of 14
    // would give 60 + 2 + 10 + 14 = 86.
    if (tabHeight > 0) {
        const QMargins margins = _tabsRow->contentsMargins();
        _strip->setFixedHeight(tabHeight + margins.top() + margins.bottom() +
                               _strip->horizontalScrollBar()->sizeHint().height());
    }
    // Tabs left out are hidden, not deleted, so clearing the search brings the same widgets back.
    for (auto it = _tabs.begin(); it != _tabs.end(); ++it) {
        if (it.value() && !kept.contains(it.key())) {
            it.value()->hide();
        }
    }

    _refreshChrome();

    // Selecting can rebuild the page in turn, so it waits until this rebuild is over. By then the
    // profile may have gone or been selected by a click, which is why the timer looks again.
    if (shown && _selected != shown->name()) {
        // The selection fell out of the list: select the shown profile after
        // this frame.
        QPointer<ActivityPage> self(this);
        const QString name = shown->name();
        QTimer::singleShot(0, this, [self, name] {
            if (!self) {
                return;
            }
            const auto again = self->_listedNamed(name);
            if (again && self->_selected != name) {
                self->_selectProfile(*again);
            }
        });
    }
}

void ActivityPage::_refreshChrome() {
    const QList<TunnelProfile> profiles = _listed();
    const std::optional<TunnelProfile> shown = _shownProfile(profiles);
    const bool empty = _streamer->buffer().isEmpty();
    // These two are kept for _refreshStream, which compares them on each tick and runs this whole
    // method only when the console turns empty or stops being so.
    _chromeShowedEmpty = empty;
    _chromeShownProfile = shown ? std::optional<QString>(shown->name()) : std::nullopt;
    _clearView->setAction(shown ? std::function<void()>([this] { _clearViewForShown(); }) : std::function<void()>());
    // The note belongs to tunnel text actually on view; an empty console shows the waiting panel
    // instead.
    _fallbackNote->setVisible(shown && !_tail.primed && !empty);
    if (!shown) {
        // Profiles the search hides are there: the line under the search
        // says it matched none, and this says how to see them again.
        const bool searchMiss = !profiles.isEmpty() && !_query.trimmed().isEmpty();
        _noProfilePanel->iconLabel()->setGlyph(searchMiss ? icons::searchOff : icons::hub);
        _noProfilePanel->titleLabel()->setText(searchMiss ? localizedText(this, QStringLiteral("clearSearchToShowLog"))
                                                          : localizedText(this, QStringLiteral("noProfileAvailable")));
        _noProfilePanel->detailLabel()->setText(searchMiss ? QString()
                                                           : localizedText(this, QStringLiteral("createProfileBeforeLog")));
        _noProfilePanel->detailLabel()->setVisible(!searchMiss);
        _bodyStack->setCurrentWidget(_noProfilePanel);
    } else if (!empty) {
        _bodyStack->setCurrentWidget(_console);
    } else {
        _waitingPanel->titleLabel()->setText(
            localizedText(this, QStringLiteral("waitingForProfile"), {{QStringLiteral("profile"), shown->name()}}));
        _bodyStack->setCurrentWidget(_waitingPanel);
    }
    const ActivityProfileTab::StreamState stream{_streamer->isStreaming(), _streamer->isCatchingUp(),
                                                 _streamer->backlogShown()};
    for (auto it = _tabs.begin(); it != _tabs.end(); ++it) {
        if (it.value()) {
            // The other tabs are reset to the default state, so a tab that was streaming before
            // the switch does not go on showing it.
            it.value()->setStreamState(shown && it.key() == shown->name() ? stream : ActivityProfileTab::StreamState{});
        }
    }
}

void ActivityPage::_refreshStream() {
    // A tick changes the backlog and the text; the rest of the page follows
    // only when the console turns empty or not.
    if (_streamer->buffer().isEmpty() != _chromeShowedEmpty) {
        _refreshChrome();
        return;
    }
    if (ActivityProfileTab *tab = _chromeShownProfile ? tabFor(*_chromeShownProfile) : nullptr) {
        tab->setStreamState({_streamer->isStreaming(), _streamer->isCatchingUp(), _streamer->backlogShown()});
    }
}

void ActivityPage::_centreSelectedTab() {
    if (!_selected) {
        return;
    }
    ActivityProfileTab *tab = tabFor(*_selected);
    if (!tab || !tab->isVisible()) {
        return;
    }
    QScrollBar *bar = _strip->horizontalScrollBar();
    const int centre = tab->geometry().center().x();
    // The tab's position and the scroll value are both measured from the left edge of the host
    // widget. In a viewport 400 wide, a tab centred at 500 gives 500 - 200 = 300; one centred at
    // 120 gives -80, which is raised to the bar's minimum.
    const int target = std::clamp(centre - _strip->viewport()->width() / 2, bar->minimum(), bar->maximum());
    if (!motionEnabled()) {
        bar->setValue(target);
        return;
    }
    // Without a start value the animation sets out from the bar's present position. It deletes
    // itself at the end, or goes with the bar, its parent.
    auto *animation = new QPropertyAnimation(bar, "value", bar);
    animation->setDuration(180);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setEndValue(target);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// ------------------------------------------------------------- inspection

QString ActivityPage::query() const { return _query; }

QStringList ActivityPage::tabNames() const {
    QStringList names;
    // Read from the layout rather than _tabs, which gives the order on screen and leaves hidden
    // tabs out. The stretch at the end has no widget and is skipped by the cast.
    for (int i = 0; i < _tabsRow->count(); ++i) {
        if (auto *tab = qobject_cast<ActivityProfileTab *>(_tabsRow->itemAt(i)->widget())) {
            names << tab->profileName();
        }
    }
    return names;
}

ActivityProfileTab *ActivityPage::tabFor(const QString &profileName) const {
    const auto it = _tabs.find(profileName);
    return it == _tabs.end() ? nullptr : it.value().data();
}

QString ActivityPage::countText() const { return _count->text(); }

QScrollBar *ActivityPage::tabsScrollBar() const { return _strip->horizontalScrollBar(); }

// Both stacks are asked, because without any profile the inner one also stands at its no-match
// row, behind the outer stack's other page.
bool ActivityPage::noMatchShown() const { return _pickerStack->currentIndex() == 0 && _stripStack->currentIndex() == 1; }

// Asks for the note's own setting; isVisible would also be false while the page or its window is
// not on screen.
bool ActivityPage::fallbackNoteShown() const { return !_fallbackNote->isHidden(); }

bool ActivityPage::consoleShown() const { return _bodyStack->currentWidget() == _console; }

QString ActivityPage::consoleText() const { return _streamer->buffer().plainText(); }

} // namespace vendrel
