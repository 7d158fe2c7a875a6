/*
 * Keeps one set of widgets alive and writes the controller's current state into it on every build.
 * The first build() creates the views with empty texts through _makeViews(); that build and the
 * later ones then fill them through the _update methods, which pair widgets with values by
 * position in fixed lists. A change in the controller schedules a build. The timer takes a
 * separate path: refreshTokens() asks the controller for new estimates and writes to no widget
 * itself.
 */
#include "features/overview/overview_page.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "features/overview/token_usage_chart.h"
#include "utils/token_usage_formatter.h"
#include "core/background_task.h"
#include "widgets/adaptive_row.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/elided_label.h"
#include "widgets/empty_panel.h"
#include "widgets/icon_badge.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/metric_card.h"
#include "widgets/metric_grid_layout.h"
#include "widgets/presence_presentation.h"
#include "widgets/profile_shown_presence.h"
#include "widgets/safe_text.h"
#include "widgets/section_header.h"
#include "widgets/status_badge.h"
#include "widgets/surface_card.h"
#include "widgets/tool_scan_text.h"

#include <QScrollArea>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace vendrel {

namespace {

// The callers pass an empty text; the title is written by the _update method of its panel, so a
// later build can replace it without making a new label.
QLabel *cardTitle(const QString &text, QWidget *parent) {
    QLabel *title = plainLabel(text, parent);
    QFont font = AppTheme::font(TextStyle::titleSmall);
    font.setBold(true);
    title->setFont(font);
    return title;
}

} // namespace

OverviewPage::OverviewPage(AppController *controller, QWidget *parent)
    : ScrollingPage(parent), _controller(controller) {
    // This has to come first: it creates _metricsRow, whose index in the column decides where the
    // chart goes. The chart does not exist during this build, which is why build() tests _chart
    // for null.
    rebuild();
    _chart = new TokenUsageChart(controller, content());
    column()->insertWidget(column()->indexOf(_metricsRow) + 1, _chart);
    addTrailingStretch();

    // Connected only after the first build, so a scheduled rebuild finds the views and the chart
    // in place.
    connect(controller, &AppController::changed, this, &OverviewPage::scheduleRebuild);
    _timer = ClockTimer::periodic(
        controller->clock(), kTokenRefreshPeriod,
        [self = QPointer<OverviewPage>(this)] {
            // The timer's function holds a QPointer instead of this, so a tick that comes after
            // the page is gone does nothing.
            if (self) {
                fireAndForget(self->refreshTokens(), QStringLiteral("Overview token refresh"));
            }
        },
        QStringLiteral("Overview token refresh"));
}

OverviewPage::~OverviewPage() {
    // Cancelled explicitly, so the timer's end does not depend on the order in which the members
    // are destroyed.
    if (_timer) {
        _timer->cancel();
    }
}

// Asks for the first estimate without waiting for a tick of the timer. Should a tick overlap with
// it, _tokenRefreshRunning makes the later call return at once.
void OverviewPage::afterFirstFrame() { fireAndForget(refreshTokens(), QStringLiteral("Overview token refresh")); }

QCoro::Task<void> OverviewPage::refreshTokens() {
    // isVisible() is false when the page or one of its parents is hidden, for example while
    // another page is shown. The window is asked about separately, through the controller. A
    // skipped refresh is not queued; the next tick tests the conditions again.
    if (!isVisible() || _tokenRefreshRunning || !_controller->windowVisible()) {
        co_return;
    }
    // The page can be destroyed while the coroutine is suspended. After the co_await, members may
    // be reached only through this pointer, once it has been tested.
    QPointer<OverviewPage> self(this);
    // Set before the co_await, so that a tick arriving during a slow refresh sees it and returns.
    _tokenRefreshRunning = true;
    try {
        co_await _controller->refreshEstimatedAiTokens();
    } catch (...) {
        // Not shown: the next tick tries again.
    }
    // Reached after success and after an exception alike. If the flag stayed set after a failure,
    // each later refresh would return early.
    if (self) {
        self->_tokenRefreshRunning = false;
    }
}

// Runs for the first build and for each scheduled one, so each step must be repeatable. The null
// test on _metricsRow keeps _makeViews() to a single run; a second run would append six more cards
// and five more readiness rows to their lists.
void OverviewPage::build() {
    if (_metricsRow == nullptr) {
        _makeViews();
    }
    _updateHeader();
    _updateMetrics();
    if (_chart != nullptr) {
        _chart->refresh();
    }
    _updatePresence();
    _updateEnvironment();
}

void OverviewPage::_makeViews() {
    QWidget *content = this->content();
    // The buttons start with no text and an empty action; _updateHeader() supplies both in the
    // same build.
    _refresh = new AppActionButton(QString(), icons::refresh, {}, true);
    _startAll = new AppActionButton(QString(), icons::playArrow, {});
    _stopAll = new AppActionButton(QString(), icons::stop, {});
    setHeader(QString(), QString(), {_refresh, _startAll, _stopAll});

    auto *metricsRow = new QWidget(content);
    auto *grid = new MetricGridLayout(metricsRow, MetricCard::kMinimumWidth, MetricCard::kMaximumWidth, 14);
    // The order is a contract with metrics[] in _updateMetrics(), which fills card i from entry i:
    // hub is the profile count, checkCircle the ready count, and so on to folderCopy for the
    // projects. Adding, removing or moving an icon here needs the same change there, as that loop
    // runs over the cards and would read past a shorter array.
    for (const char16_t icon :
         {icons::hub, icons::checkCircle, icons::cable, icons::sparkles, icons::dataUsage, icons::folderCopy}) {
        auto *card = new MetricCard(icon, QString(), QString(), QString(), metricsRow);
        grid->addWidget(card);
        _metrics.append(card);
    }
    QSizePolicy flowPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Declares that the height of the row depends on the width it is given.
    flowPolicy.setHeightForWidth(true);
    metricsRow->setSizePolicy(flowPolicy);
    replaceView(_metricsRow, metricsRow);

    auto *panels = new AdaptiveRow(kPanelsBreakpoint, 16, content);
    // Both panels must be made before build() reaches _updatePresence() and _updateEnvironment(),
    // which use the titles, columns and rows these two calls store in members.
    panels->addView(_makePresencePanel(), 3);
    panels->addView(_makeEnvironmentPanel(), 2);
    replaceView(_panels, panels);
    // Start in the form the current width gives, so the first frame never
    // flickers.
    panels->resize(contentWidth(), 10);
}

// Sets the texts again on each build, and gives a button an action only while its command can run.
// Otherwise the action is an empty function, and Start all and Stop all then get a tooltip with
// the reason.
void OverviewPage::_updateHeader() {
    AppController *c = _controller;
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    if (SectionHeader *header = this->header()) {
        header->titleLabel()->setText(t("overview"));
        scrollArea()->setAccessibleName(t("overview"));
        header->subtitleLabel()->setText(t("overviewSubtitle"));
    }
    _refresh->setText(t("refresh"));
    _refresh->setAccessibleName(_refresh->text());
    // The outer function uses the page to start the command; the inner one captures a copy of the
    // controller pointer, so the command itself does not go through the page.
    _refresh->setAction(c->busy() ? std::function<void()>() : [this] {
        startCommand(this, [c = _controller] { return c->refreshAll(); });
    });

    const bool canStart = c->canStartAllProjects();
    _startAll->setText(t("startAll"));
    _startAll->setAccessibleName(_startAll->text());
    _startAll->setAction(canStart ? [this] {
        startCommand(this, [c = _controller] { return c->startAllProjects(); });
    } : std::function<void()>());
    // The tooltip is cleared as soon as the button can act, or the old reason would stay on it.
    _startAll->setPlainToolTip(canStart ? QString() : t("allProjectsRunningBusy"));

    const bool canStop = c->canStopAllProjects();
    _stopAll->setText(t("stopAll"));
    _stopAll->setAccessibleName(_stopAll->text());
    _stopAll->setAction(canStop ? [this] {
        startCommand(this, [c = _controller] { return c->stopAllProjects(); });
    } : std::function<void()>());
    _stopAll->setPlainToolTip(canStop ? QString() : t("noManagedProjectRunning"));
}

void OverviewPage::_updateMetrics() {
    AppController *c = _controller;
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    const std::optional<ManagerSnapshot> &snapshot = c->snapshot();
    // The connected count says what was seen: a live control-plane session
    // makes a tunnel reachable by ChatGPT; only a client's own request shows
    // a client connected.
    // Counted as the rows below show them: a tunnel the supervisor has just
    // found down is not ready while its last probe says it was.
    const ShownPresenceCounts shown = shownPresenceCounts(*c);
    const int connected = shown.connected;
    const int withClient = shown.withClient;
    // The order of the tests matters. With 3 connected tunnels, 0 with a client gives the
    // reachable caption, 3 the plain client caption, and 1 the caption with a count. With none
    // connected, both numbers are 0 and equal, and the first test keeps that from reading as a
    // connected client.
    const char *connectedCaption = withClient == 0           ? "reachableByChatGptMetric"
                                   : withClient == connected ? "aiClientConnectedMetric"
                                                             : "aiClientConnectedCountMetric";
    // One entry per card, in the order of the icons in _makeViews(). Before there is a snapshot,
    // the profile and token values read 0; the project count comes from the controller and does
    // not depend on the snapshot.
    const struct {
        const char *label;
        QString value;
        const char *caption;
    } metrics[] = {
        {"profilesMetric", QString::number(snapshot ? snapshot->profileCount() : 0), "tunnelClientProfiles"},
        {"ready", QString::number(shown.ready), "localHealthReady"},
        {"connected", QString::number(connected), connectedCaption},
        {"aiActive", QString::number(shown.aiActive), "mcpActivityWindow"},
        {"estimatedTokens", formatEstimatedTokens(snapshot ? snapshot->totalEstimatedTokens() : 0),
         "estimatedTokensDetail"},
        {"projects", QString::number(c->effectiveProjects().size()), "managedDiscoveredProjects"},
    };
    for (qsizetype i = 0; i < _metrics.size(); ++i) {
        MetricCard *card = _metrics[i];
        card->labelView()->setText(t(metrics[i].label));
        card->valueView()->setText(metrics[i].value);
        // The count argument is withClient for each card, whatever value the card itself shows.
        card->captionView()->setText(localizedText(this, QString::fromLatin1(metrics[i].caption),
                                                   {{QStringLiteral("count"), withClient}}));
    }
}

// Builds the column as title, empty panel, stretch. _makePresenceRow() relies on the stretch being
// the last item.
QWidget *OverviewPage::_makePresencePanel() {
    auto *card = new SurfaceCard(nullptr, 18, content());
    _presenceColumn = card->contentLayout();
    _presenceColumn->setSpacing(10);
    _presenceTitle = cardTitle(QString(), card);
    _presenceColumn->addWidget(_presenceTitle);
    // Shown while there is no profile.
    _presenceEmpty = new QWidget(card);
    auto *emptyColumn = new QVBoxLayout(_presenceEmpty);
    emptyColumn->setContentsMargins(0, 24, 0, 24);
    _presenceEmptyPanel = new EmptyPanel(icons::hub, QString(), QString(), _presenceEmpty);
    emptyColumn->addWidget(_presenceEmptyPanel);
    _presenceColumn->addWidget(_presenceEmpty);
    // The rows go between the empty panel and this stretch.
    _presenceColumn->addStretch(1);
    return card;
}

// Makes a row with placeholder texts and the checking state, and puts it into the column.
// _updatePresence() fills it in the same pass, after appending it to _presenceRows.
OverviewPage::PresenceRow OverviewPage::_makePresenceRow() {
    QWidget *card = _presenceTitle->parentWidget();
    PresenceRow made;
    made.row = new QWidget(card);
    auto *line = new QHBoxLayout(made.row);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(12);
    made.badge = IconBadge::presence(TunnelPresenceState::checking, 36, 18, made.row);
    line->addWidget(made.badge, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    made.name = new ElidedLabel(QString(), TextStyle::body, theme_color::text(), made.row);
    made.name->setWeight(QFont::Bold);
    // With the Ignored policy the width of the text places no demand on the layout, so a long name
    // is fitted to the row instead of widening the card.
    made.name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    made.detail = new ElidedLabel(QString(), TextStyle::bodySmall, theme_color::muted(), made.row);
    made.detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    texts->addWidget(made.name);
    texts->addWidget(made.detail);
    line->addLayout(texts, 1);
    made.status = new StatusBadge(QString(), presenceIcon(TunnelPresenceState::checking), false, std::nullopt, made.row);
    line->addWidget(made.status, 0, Qt::AlignVCenter);
    // Above the closing stretch.
    _presenceColumn->insertWidget(_presenceColumn->count() - 1, made.row);
    // A child made under a parent already on screen starts hidden and needs its own show(). If the
    // card is not visible yet, the row appears together with it.
    if (_presenceColumn->parentWidget()->isVisible()) {
        made.row->show();
    }
    return made;
}

// Row i shows profile i. When the profiles change order, the rows stay where they are and only
// their contents are overwritten.
void OverviewPage::_updatePresence() {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    _presenceTitle->setText(t("liveTunnelPresence"));
    _presenceEmptyPanel->titleLabel()->setText(t("noProfilesDiscovered"));
    const std::optional<ManagerSnapshot> &snapshot = _controller->snapshot();
    // With tunnel-client found, the way on is a project, not the tool.
    const bool tunnelClientFound =
        snapshot && snapshot->tunnelClientPath() && !snapshot->tunnelClientPath()->trimmed().isEmpty();
    _presenceEmptyPanel->detailLabel()->setText(t(tunnelClientFound ? "createOrImportProject" : "installTunnelRefresh"));
    const QList<TunnelProfile> profiles = snapshot ? snapshot->profiles() : QList<TunnelProfile>();
    _presenceEmpty->setVisible(profiles.isEmpty());
    // With 11 profiles 8 rows are shown, with 3 profiles 3, and with no snapshot none.
    const qsizetype shown = std::min<qsizetype>(profiles.size(), kPresenceRows);
    // Rows come and go only with the profiles; the rest are updated.
    while (_presenceRows.size() > shown) {
        // Deleting the row widget also deletes its children, so the other pointers in the struct
        // must not be used afterwards. Qt takes the deleted widget out of the layout.
        delete _presenceRows.takeLast().row;
    }
    while (_presenceRows.size() < shown) {
        _presenceRows.append(_makePresenceRow());
    }
    // Rebuilt together with the rows, so that presenceNames() matches what the card shows.
    _presenceNames.clear();
    for (qsizetype i = 0; i < shown; ++i) {
        const TunnelProfile &profile = profiles[i];
        // A managed project's tunnel reads as its card does (a back-off is
        // attention with its reason), whatever its last probe saw.
        const ProfileShownPresence shown = profileShownPresence(this, *_controller, profile);
        const TunnelPresenceState state = shown.state;
        const PresenceRow &row = _presenceRows[i];
        _presenceNames.append(profile.name());
        row.badge->setPresence(state);
        row.name->setText(profile.name());
        const qint64 tokens = snapshot ? snapshot->estimatedTokensForProfile(profile.name()) : 0;
        const QString detail = shown.summary + QStringLiteral(" · ") + t("tokenUsed") + QLatin1Char(' ') +
                               formatEstimatedTokens(tokens);
        // The label can cut the text short, so the tooltip carries all of it. Both are written
        // together and only on a change; an unchanged row is left alone.
        if (detail != row.detail->text()) {
            row.detail->setText(detail);
            setPlainToolTip(row.detail, detail);
        }
        row.status->setStatus(shown.label, presenceIcon(state), shown.positive,
                              presenceStatusColor(AppTheme::current(), state));
    }
}

QWidget *OverviewPage::_makeEnvironmentPanel() {
    auto *card = new SurfaceCard(nullptr, 18, content());
    QVBoxLayout *column = card->contentLayout();
    column->setSpacing(10);
    _environmentTitle = cardTitle(QString(), card);
    column->addWidget(_environmentTitle);
    // Five rows for the five entries of checks[] in _updateEnvironment(), matched by index. The
    // two numbers must change together.
    for (int i = 0; i < 5; ++i) {
        ReadinessRow made;
        made.row = new QWidget(card);
        made.row->setObjectName(QStringLiteral("readinessCheck"));
        auto *line = new QHBoxLayout(made.row);
        line->setContentsMargins(0, 2, 0, 2);
        line->setSpacing(10);
        // The starting glyph and colour are those of a failed required check. They have to agree,
        // because _updateEnvironment() sets the colour only when the glyph changes: a check that
        // fails from the start keeps this colour.
        made.icon = new IconLabel(icons::errorOutline, 20, theme_color::error(), made.row);
        line->addWidget(made.icon, 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout();
        texts->setSpacing(0);
        made.title = new ElidedLabel(QString(), TextStyle::body, theme_color::text(), made.row);
        made.title->setWeight(QFont::DemiBold);
        made.title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        made.detail = new ElidedLabel(QString(), TextStyle::bodySmall, theme_color::muted(), made.row);
        made.detail->setObjectName(QStringLiteral("readinessDetail"));
        made.detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        texts->addWidget(made.title);
        texts->addWidget(made.detail);
        line->addLayout(texts, 1);
        column->addWidget(made.row);
        _readinessRows.append(made);
    }
    column->addStretch(1);
    return card;
}

// Without an environment status each check counts as not met: the three tools read as not scanned,
// the plugin as not detected, and the key count is 0.
void OverviewPage::_updateEnvironment() {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    _environmentTitle->setText(t("environmentReadiness"));
    const std::optional<EnvironmentStatus> &status = _controller->environmentStatus();
    // Looks at the tool only when there is a status, so the default ToolStatus passed below in its
    // absence merely fills the argument.
    const auto toolDetail = [&](const ToolStatus &tool) { return status ? toolScanText(this, tool.version()) : t("notScanned"); };
    // The order decides which row shows which check. Only the plugin entry sets optional; the
    // others leave it out and keep false.
    const struct {
        QString title;
        bool ok;
        QString detail;
        // Missing is a normal state: shown neutral, not as a fault.
        bool optional = false;
    } checks[] = {
        {QStringLiteral("uv"), status && status->uv().installed(), toolDetail(status ? status->uv() : ToolStatus())},
        {QStringLiteral("Serena"), status && status->serena().installed(),
         toolDetail(status ? status->serena() : ToolStatus())},
        {QStringLiteral("tunnel-client"), status && status->tunnelClient().installed(),
         toolDetail(status ? status->tunnelClient() : ToolStatus())},
        {t("codexTunnelPlugin"), status && status->codexPluginInstalled(),
         status && status->codexPluginInstalled() ? t("installed") : t("notDetected"), true},
        {t("runtimeApiKeys"), status && status->runtimeCredentialCount() > 0,
         localizedText(this, QStringLiteral("availableCount"),
                       {{QStringLiteral("count"), status ? status->runtimeCredentialCount() : 0}})},
    };
    for (qsizetype i = 0; i < _readinessRows.size(); ++i) {
        const ReadinessRow &row = _readinessRows[i];
        const auto &check = checks[i];
        // Dynamic properties that expose the result on the row widget. neutral is true only for an
        // optional check that is not met, so ok and neutral are never both true.
        row.row->setProperty("ok", check.ok);
        row.row->setProperty("neutral", !check.ok && check.optional);
        const char16_t glyph = check.ok ? icons::checkCircle : check.optional ? icons::info : icons::errorOutline;
        // Each glyph goes with exactly one colour, so an unchanged glyph means the colour is right
        // as well.
        if (row.icon->glyph() != glyph) {
            row.icon->setGlyph(glyph);
            row.icon->setColor(check.ok         ? theme_color::primary()
                               : check.optional ? theme_color::muted()
                                                : theme_color::error());
        }
        row.title->setText(check.title);
        row.detail->setText(check.detail);
    }
}

} // namespace vendrel
