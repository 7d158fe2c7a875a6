#pragma once

#include "core/clock_timer.h"
#include "widgets/scrolling_page.h"

#include <QList>

class QLabel;
class QVBoxLayout;

#include <qcoro/qcorotask.h>

#include <memory>

namespace vendrel {

class AdaptiveRow;
class AppActionButton;
class AppController;
class ElidedLabel;
class EmptyPanel;
class IconBadge;
class IconLabel;
class MetricCard;
class StatusBadge;
class TokenUsageChart;

// The first page: the header with Refresh, Start all and Stop all, six
// metric cards, the token usage heatmap, the live presence of the first
// eight tunnel profiles and the readiness of the required tools. Its views
// are made once; each change from the controller updates their values in
// place, adding or removing presence rows only when the profiles do. While
// it is shown in a visible window it asks the controller every 5 s to
// re-estimate the AI tokens.
class OverviewPage : public ScrollingPage {
    Q_OBJECT
public:
    static constexpr int kPanelsBreakpoint = 980;
    static constexpr int kPresenceRows = 8;
    static constexpr std::chrono::milliseconds kTokenRefreshPeriod{5000};

    explicit OverviewPage(AppController *controller, QWidget *parent = nullptr);
    ~OverviewPage() override;

    AppController *controller() const { return _controller; }
    AppActionButton *refreshButton() const { return _refresh; }
    AppActionButton *startAllButton() const { return _startAll; }
    AppActionButton *stopAllButton() const { return _stopAll; }
    const QList<MetricCard *> &metricCards() const { return _metrics; }
    TokenUsageChart *chart() const { return _chart; }
    AdaptiveRow *panels() const { return _panels; }
    // The names shown in the presence card, in order.
    QStringList presenceNames() const { return _presenceNames; }
    bool tokenRefreshRunning() const { return _tokenRefreshRunning; }

    // One token refresh, unless hidden, in a hidden window or already running.
    QCoro::Task<void> refreshTokens();

protected:
    // From the controller; a change notification schedules it.
    void build() override;
    void afterFirstFrame() override;

private:
    struct PresenceRow {
        QWidget *row = nullptr;
        IconBadge *badge = nullptr;
        ElidedLabel *name = nullptr;
        ElidedLabel *detail = nullptr;
        StatusBadge *status = nullptr;
    };
    struct ReadinessRow {
        QWidget *row = nullptr;
        IconLabel *icon = nullptr;
        ElidedLabel *title = nullptr;
        ElidedLabel *detail = nullptr;
    };

    void _makeViews();
    void _updateHeader();
    void _updateMetrics();
    QWidget *_makePresencePanel();
    void _updatePresence();
    PresenceRow _makePresenceRow();
    QWidget *_makeEnvironmentPanel();
    void _updateEnvironment();

    AppController *_controller;
    QWidget *_metricsRow = nullptr;
    TokenUsageChart *_chart = nullptr;
    AdaptiveRow *_panels = nullptr;
    AppActionButton *_refresh = nullptr;
    AppActionButton *_startAll = nullptr;
    AppActionButton *_stopAll = nullptr;
    QList<MetricCard *> _metrics;
    QStringList _presenceNames;
    QLabel *_presenceTitle = nullptr;
    QVBoxLayout *_presenceColumn = nullptr;
    QWidget *_presenceEmpty = nullptr;
    EmptyPanel *_presenceEmptyPanel = nullptr;
    QList<PresenceRow> _presenceRows;
    QLabel *_environmentTitle = nullptr;
    QList<ReadinessRow> _readinessRows;
    std::unique_ptr<ClockTimer> _timer;
    bool _tokenRefreshRunning = false;
};

} // namespace vendrel
