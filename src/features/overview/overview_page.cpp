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
#include "widgets/safe_text.h"
#include "widgets/status_badge.h"
#include "widgets/surface_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace vendrel {

namespace {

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
    rebuild();
    _chart = new TokenUsageChart(controller, content());
    column()->insertWidget(column()->indexOf(_metricsRow) + 1, _chart);
    addTrailingStretch();

    connect(controller, &AppController::changed, this, &OverviewPage::scheduleRebuild);
    _timer = ClockTimer::periodic(
        controller->clock(), kTokenRefreshPeriod,
        [self = QPointer<OverviewPage>(this)] {
            if (self) {
                fireAndForget(self->refreshTokens(), QStringLiteral("Overview token refresh"));
            }
        },
        QStringLiteral("Overview token refresh"));
}

OverviewPage::~OverviewPage() {
    if (_timer) {
        _timer->cancel();
    }
}

void OverviewPage::afterFirstFrame() { fireAndForget(refreshTokens(), QStringLiteral("Overview token refresh")); }

QCoro::Task<void> OverviewPage::refreshTokens() {
    if (!isVisible() || _tokenRefreshRunning || !_controller->windowVisible()) {
        co_return;
    }
    QPointer<OverviewPage> self(this);
    _tokenRefreshRunning = true;
    try {
        co_await _controller->refreshEstimatedAiTokens();
    } catch (...) {
        // Not shown: the next tick tries again.
    }
    if (self) {
        self->_tokenRefreshRunning = false;
    }
}

void OverviewPage::build() {
    AppController *c = _controller;
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    QWidget *content = this->content();

    // Header.
    const bool busy = c->busy();
    _refresh = new AppActionButton(t("refresh"), icons::refresh,
                                   busy ? std::function<void()>() : [this] {
                                       startCommand(this, [c = _controller] { return c->refreshAll(); });
                                   },
                                   true);
    const bool canStart = c->canStartAllProjects();
    _startAll = new AppActionButton(t("startAll"), icons::playArrow,
                                    canStart ? [this] {
                                        startCommand(this, [c = _controller] { return c->startAllProjects(); });
                                    } : std::function<void()>(),
                                    false, false, false,
                                    canStart ? std::optional<QString>() : std::optional<QString>(t("allProjectsRunningBusy")));
    const bool canStop = c->canStopAllProjects();
    _stopAll = new AppActionButton(t("stopAll"), icons::stop,
                                   canStop ? [this] {
                                       startCommand(this, [c = _controller] { return c->stopAllProjects(); });
                                   } : std::function<void()>(),
                                   false, false, false,
                                   canStop ? std::optional<QString>() : std::optional<QString>(t("noManagedProjectRunning")));
    setHeader(t("overview"), t("overviewSubtitle"), {_refresh, _startAll, _stopAll});

    // Metrics.
    const std::optional<ManagerSnapshot> &snapshot = c->snapshot();
    auto *metricsRow = new QWidget(content);
    auto *grid = new MetricGridLayout(metricsRow, MetricCard::kMinimumWidth, MetricCard::kMaximumWidth, 14);
    _metrics.clear();
    const struct {
        char16_t icon;
        const char *label;
        QString value;
        const char *caption;
    } metrics[] = {
        {icons::hub, "profilesMetric", QString::number(snapshot ? snapshot->profileCount() : 0), "tunnelClientProfiles"},
        {icons::checkCircle, "ready", QString::number(snapshot ? snapshot->readyCount() : 0), "localHealthReady"},
        {icons::cable, "connected", QString::number(snapshot ? snapshot->connectedCount() : 0), "aiClientConnectedMetric"},
        {icons::sparkles, "aiActive", QString::number(snapshot ? snapshot->aiActiveCount() : 0), "mcpActivityWindow"},
        {icons::dataUsage, "estimatedTokens", formatEstimatedTokens(snapshot ? snapshot->totalEstimatedTokens() : 0),
         "estimatedTokensDetail"},
        {icons::folderCopy, "projects", QString::number(c->effectiveProjects().size()), "managedDiscoveredProjects"},
    };
    for (const auto &metric : metrics) {
        auto *card = new MetricCard(metric.icon, t(metric.label), metric.value, t(metric.caption), metricsRow);
        grid->addWidget(card);
        _metrics.append(card);
    }
    QSizePolicy flowPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    flowPolicy.setHeightForWidth(true);
    metricsRow->setSizePolicy(flowPolicy);
    replaceView(_metricsRow, metricsRow);

    if (_chart != nullptr) {
        _chart->refresh();
    }

    // The two panels.
    auto *panels = new AdaptiveRow(kPanelsBreakpoint, 16, content);
    panels->addView(_buildPresencePanel(), 3);
    panels->addView(_buildEnvironmentPanel(), 2);
    replaceView(_panels, panels);
    // Start in the form the current width gives, so a rebuild never flickers.
    panels->resize(contentWidth(), 10);
}

QWidget *OverviewPage::_buildPresencePanel() {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    auto *card = new SurfaceCard(nullptr, 18, content());
    QVBoxLayout *column = card->contentLayout();
    column->setSpacing(10);
    column->addWidget(cardTitle(t("liveTunnelPresence"), card));
    const std::optional<ManagerSnapshot> &snapshot = _controller->snapshot();
    const QList<TunnelProfile> profiles = snapshot ? snapshot->profiles() : QList<TunnelProfile>();
    _presenceNames.clear();
    if (profiles.isEmpty()) {
        column->addSpacing(24);
        // With tunnel-client found, the way on is a project, not the tool.
        const bool tunnelClientFound =
            snapshot && snapshot->tunnelClientPath() && !snapshot->tunnelClientPath()->trimmed().isEmpty();
        column->addWidget(new EmptyPanel(icons::hub, t("noProfilesDiscovered"),
                                         t(tunnelClientFound ? "createOrImportProject" : "installTunnelRefresh"), card));
        column->addSpacing(24);
    }
    for (int i = 0; i < profiles.size() && i < kPresenceRows; ++i) {
        const TunnelProfile &profile = profiles[i];
        const TunnelPresenceState state = profile.presenceState();
        _presenceNames.append(profile.name());
        auto *row = new QWidget(card);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        line->setSpacing(12);
        line->addWidget(IconBadge::presence(state, 36, 18, row), 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout();
        texts->setSpacing(2);
        auto *name = new ElidedLabel(profile.name(), TextStyle::body, theme_color::text(), row);
        name->setWeight(QFont::Bold);
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        const qint64 tokens = snapshot ? snapshot->estimatedTokensForProfile(profile.name()) : 0;
        auto *detail = new ElidedLabel(localizedPresenceDetail(this, profile) + QStringLiteral(" · ") + t("tokenUsed") +
                                           QLatin1Char(' ') + formatEstimatedTokens(tokens),
                                       TextStyle::bodySmall, theme_color::muted(), row);
        detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setPlainToolTip(detail, detail->text());
        texts->addWidget(name);
        texts->addWidget(detail);
        line->addLayout(texts, 1);
        line->addWidget(new StatusBadge(localizedPresenceStatus(this, state), presenceIcon(state), profile.isAiActive(),
                                        presenceStatusColor(AppTheme::current(), state), row),
                        0, Qt::AlignVCenter);
        column->addWidget(row);
    }
    column->addStretch(1);
    return card;
}

QWidget *OverviewPage::_buildEnvironmentPanel() {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    auto *card = new SurfaceCard(nullptr, 18, content());
    QVBoxLayout *column = card->contentLayout();
    column->setSpacing(10);
    column->addWidget(cardTitle(t("environmentReadiness"), card));
    const std::optional<EnvironmentStatus> &status = _controller->environmentStatus();
    const auto toolDetail = [&](const ToolStatus &tool) { return status ? tool.version() : t("notScanned"); };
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
    for (const auto &check : checks) {
        auto *row = new QWidget(card);
        row->setObjectName(QStringLiteral("readinessCheck"));
        row->setProperty("ok", check.ok);
        row->setProperty("neutral", !check.ok && check.optional);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 2, 0, 2);
        line->setSpacing(10);
        const char16_t icon = check.ok ? icons::checkCircle : check.optional ? icons::info : icons::errorOutline;
        line->addWidget(new IconLabel(icon, 20,
                                      check.ok         ? theme_color::primary()
                                      : check.optional ? theme_color::muted()
                                                       : theme_color::error(),
                                      row),
                        0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout();
        texts->setSpacing(0);
        auto *title = new ElidedLabel(check.title, TextStyle::body, theme_color::text(), row);
        title->setWeight(QFont::DemiBold);
        title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        auto *detail = new ElidedLabel(check.detail, TextStyle::bodySmall, theme_color::muted(), row);
        detail->setObjectName(QStringLiteral("readinessDetail"));
        detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        texts->addWidget(title);
        texts->addWidget(detail);
        line->addLayout(texts, 1);
        column->addWidget(row);
    }
    column->addWidget(makeDivider(card));
    QLabel *message = plainLabel(_controller->statusMessage(), card);
    message->setFont(AppTheme::font(TextStyle::bodySmall));
    message->setProperty("vendrelMuted", true);
    message->setWordWrap(true);
    message->setObjectName(QStringLiteral("statusMessage"));
    column->addWidget(message);
    column->addStretch(1);
    return card;
}

} // namespace vendrel
