/*
 * These tests drive the Overview page through a controller whose snapshot, environment scan and
 * status message they set by hand. In the fixture's tests, data goes into the controller first and
 * reaches an open page when the controller signals a change and the event loop turns, or when a
 * test calls the page's rebuild directly. Passing time is simulated through the fixture, which
 * also counts the token estimates it is asked for. The last test stands apart: it runs a whole
 * main window against a local platform API and follows a usage sync from refusal to success.
 */
#include "ui_foundation/localized_text.h"
#include "app/main_window.h"
#include "ui_foundation/motion.h"
#include "controllers/app_controller.h"
#include "features/overview/overview_page.h"
#include "features/overview/token_usage_chart.h"
#include "features/shell/manager_shell.h"
#include "features/shell/page_factory.h"
#include "platform/memory_secure_store.h"
#include "services/settings/installation_identity_service.h"
#include "services/usage/token_usage_service.h"
#include "support/app_controller_fixture.h"
#include "support/fake_peers.h"
#include "support/fake_platform_api.h"
#include "support/live_main_window.h"
#include "support/serena_tool_environment.h"
#include "utils/token_usage_formatter.h"
#include "widgets/adaptive_row.h"
#include "widgets/app_action_button.h"
#include "widgets/elided_label.h"
#include "widgets/metric_card.h"
#include "widgets/metric_grid_layout.h"
#include "widgets/section_header.h"
#include "widgets/status_badge.h"

#include <QLabel>
#include <QPointer>
#include <QTest>

#include <tuple>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

// The two AI flags are set independently of each other: active does not imply connected here, so a
// test that wants an AI-active profile passes true for both.
TunnelProfile profile(const QString &name, TunnelProfileState state, bool connected = false, bool active = false) {
    TunnelProfileData data = test::makeProfile(name).data();
    data.state = state;
    data.isAiConnected = connected;
    data.isAiActive = active;
    return TunnelProfile(std::move(data));
}

class OverviewPageTest : public ::testing::Test {
protected:
    void SetUp() override { setMotionEnabled(false); }

    // Replaces the whole snapshot, so whatever is not passed goes back to its default, the token
    // total and the tunnel-client path included. A page that is already open still needs the
    // controller's changed signal or a rebuild before it shows the new profiles.
    void setProfiles(const QList<TunnelProfile> &profiles, QList<ProjectProfile> projects = {}) {
        ManagerSnapshotData data;
        data.profiles = profiles;
        data.projects = std::move(projects);
        data.dataDirectoryPath = QStringLiteral("/data");
        f.access().setSnapshot(ManagerSnapshot(std::move(data)));
    }

    // The page gets the fixture's controller as a plain pointer, so it has to die before the
    // fixture does; a local unique_ptr in the test body sees to that. The wait is checked with
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<OverviewPage> showPage(int width = 1200) {
        auto page = std::make_unique<OverviewPage>(f.controller.get());
        page->resize(width, 900);
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        return page;
    }

    // Every widget of the page, to tell which survive a change.
    static QList<QPointer<QWidget>> widgetsOf(QWidget *page) {
        // A QPointer turns null when its widget is destroyed, so the list can be held across a
        // rebuild and asked later which widgets are gone, without touching freed memory. The
        // search is recursive and leaves out the page itself.
        QList<QPointer<QWidget>> widgets;
        for (QWidget *widget : page->findChildren<QWidget *>()) {
            widgets.append(widget);
        }
        return widgets;
    }
    static qsizetype alive(const QList<QPointer<QWidget>> &widgets) {
        return std::count_if(widgets.begin(), widgets.end(), [](const QPointer<QWidget> &w) { return !w.isNull(); });
    }
    static QStringList statusLabels(QWidget *page) {
        QStringList labels;
        for (StatusBadge *badge : page->findChildren<StatusBadge *>()) {
            labels.append(badge->label());
        }
        return labels;
    }
    // Brings an open page up to date. The signal merely requests a rebuild, pump() lets it run,
    // and the last call destroys widgets that were handed to deleteLater(). Without that last step
    // removed rows could still be found as children and would spoil the counts of widgets and
    // labels.
    void changeAndSettle() {
        Q_EMIT f.controller->changed();
        f.pump();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Declared in the fixture so that it outlives the pages, which are locals of the tests.
    test::ControllerFixture f;
};

TEST_F(OverviewPageTest, MetricsPresenceAndReadinessFromTheController) {
    QList<TunnelProfile> profiles;
    for (int i = 0; i < 12; ++i) {
        // Two digits with a leading zero give p00 to p11, so the names have the same order as text
        // and as numbers.
        const QString name = QStringLiteral("p%1").arg(i, 2, 10, QLatin1Char('0'));
        if (i == 0) {
            profiles.append(profile(name, TunnelProfileState::ready, true, true)); // AI active
        } else if (i == 1) {
            profiles.append(profile(name, TunnelProfileState::ready, true, false)); // connected, idle
        } else {
            // From index 2 on, the even ones are ready: 2, 4, 6, 8 and 10. With p00 and p01 that
            // makes the 7 ready profiles expected below.
            profiles.append(profile(name, i % 2 == 0 ? TunnelProfileState::ready : TunnelProfileState::stopped));
        }
    }
    setProfiles(profiles);
    auto page = showPage();

    QStringList values;
    for (MetricCard *card : page->metricCards()) {
        values.append(card->valueView()->text());
    }
    // Profiles, ready, connected (the AI-active one is connected too), AI
    // active, tokens, projects (the twelve discovered ones).
    EXPECT_EQ(values, (QStringList{QStringLiteral("12"), QStringLiteral("7"), QStringLiteral("2"), QStringLiteral("1"),
                                   formatEstimatedTokens(0), QStringLiteral("12")}));
    // Twelve profiles exist but the presence card stops after eight, p00 to p07.
    EXPECT_EQ(page->presenceNames(),
              (QStringList{QStringLiteral("p00"), QStringLiteral("p01"), QStringLiteral("p02"), QStringLiteral("p03"),
                           QStringLiteral("p04"), QStringLiteral("p05"), QStringLiteral("p06"), QStringLiteral("p07")}));

    // Before any scan every line is not ok, the tools "Not scanned".
    QStringList details;
    for (ElidedLabel *label : page->findChildren<ElidedLabel *>(QStringLiteral("readinessDetail"))) {
        details.append(label->text());
    }
    EXPECT_EQ(details, (QStringList{QStringLiteral("Not scanned"), QStringLiteral("Not scanned"),
                                    QStringLiteral("Not scanned"), QStringLiteral("Not detected"),
                                    QStringLiteral("0 available")}));
    // Only the optional plugin reads as neutral while it is missing.
    QList<bool> neutral;
    for (QWidget *check : page->findChildren<QWidget *>(QStringLiteral("readinessCheck"))) {
        EXPECT_FALSE(check->property("ok").toBool());
        neutral.append(check->property("neutral").toBool());
    }
    EXPECT_EQ(neutral, (QList<bool>{false, false, false, true, false}));

    // With a scan: versions, the plugin and the key count.
    EnvironmentStatusData env;
    // The rows come in the order uv, Serena, tunnel-client, plugin, keys. Serena is the one left
    // uninstalled, so exactly the second value of the ok list below is false, and its row still
    // shows the version text given here.
    env.uv = ToolStatus(ToolStatusData{.name = "uv", .installed = true, .version = "uv 0.9.2"});
    env.serena = ToolStatus(ToolStatusData{.name = "Serena", .installed = false, .version = "Not detected"});
    env.tunnelClient = ToolStatus(ToolStatusData{.name = "tunnel-client", .installed = true, .version = "1.4.0"});
    env.codexPluginInstalled = true;
    env.runtimeCredentialCount = 2;
    f.access().setEnvironmentStatus(EnvironmentStatus(env));
    f.access().setStatusMessage(QStringLiteral("Environment scanned"));
    page->rebuild();
    f.pump();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    details.clear();
    QList<bool> oks;
    // Each detail is looked up inside its own row, which keeps a flag and its text at the same
    // index of the two lists.
    for (QWidget *check : page->findChildren<QWidget *>(QStringLiteral("readinessCheck"))) {
        oks.append(check->property("ok").toBool());
        details.append(check->findChild<ElidedLabel *>(QStringLiteral("readinessDetail"))->text());
    }
    EXPECT_EQ(oks, (QList<bool>{true, false, true, true, true}));
    EXPECT_EQ(details, (QStringList{QStringLiteral("uv 0.9.2"), QStringLiteral("Not detected"), QStringLiteral("1.4.0"),
                                    QStringLiteral("Installed"), QStringLiteral("2 available")}));
}

// Builds a new shell for each pair of language and width, twelve in all, so that no layout is
// carried over from one case to the next.
TEST_F(OverviewPageTest, MetricValuesFitFromTheNarrowestWindowUpInEveryLanguage) {
    ManagerSnapshotData data;
    for (int i = 0; i < 12; ++i) {
        data.profiles.append(profile(QStringLiteral("profile-%1").arg(i), TunnelProfileState::ready, true, i == 0));
    }
    // The longest token text short of a thousand billions.
    data.totalEstimatedTokens = 999'999'499;
    f.access().setSnapshot(ManagerSnapshot(std::move(data)));
    f.access().setStartupToolCheckDone();
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::thai, AppLanguage::chinese}) {
        for (const int width : {MainWindow::kMinimumWidth, 1119, 1600, 1920}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(language) << " at " << width);
            // The last argument is a coroutine that finishes at once, so whatever the shell starts
            // through it does nothing in this test.
            ManagerShell shell(f.controller.get(), &createShellPage,
                               [](QWidget *, AppController *) -> QCoro::Task<void> { co_return; });
            // As in the tray: no estimate replaces the prepared total.
            f.controller->setUiMode(false, false, false);
            // Language and size are set before show(), so the first layout already measures this
            // language's texts at this width.
            setLocalizationScope(&shell, language);
            shell.resize(width, MainWindow::kMinimumHeight);
            shell.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell));
            f.pump();
            auto *page = qobject_cast<OverviewPage *>(shell.page());
            ASSERT_NE(page, nullptr);
            // The shell's page margin is the only one: the header starts at the page's corner.
            auto *header = page->findChild<SectionHeader *>();
            ASSERT_NE(header, nullptr);
            EXPECT_EQ(header->mapTo(page, QPoint(0, 0)), QPoint(0, 0));
            const QList<MetricCard *> &cards = page->metricCards();
            ASSERT_EQ(cards.size(), 6);
            // 999,999,499 is 999.999499 million and is shown with three decimals as 999.999M,
            // behind the almost-equal sign.
            EXPECT_EQ(cards[4]->valueView()->text(), QStringLiteral("\u2248999.999M"));
            auto *grid = static_cast<MetricGridLayout *>(cards[0]->parentWidget()->layout());
            // Six cards must fill their rows completely, so 1, 2, 3 or 6 columns pass, while 4
            // would leave a last row of two and fail.
            EXPECT_EQ(6 % grid->columns(), 0);
            for (MetricCard *card : cards) {
                EXPECT_FALSE(card->valueView()->isElided()) << card->valueView()->text().toStdString();
                EXPECT_EQ(card->width(), cards[0]->width());
                EXPECT_GE(card->width(), MetricCard::kMinimumWidth);
                EXPECT_LE(card->width(), MetricCard::kMaximumWidth);
                // For a QRect, right() is x + width - 1, so a card that ends flush with its parent
                // gives the parent's width less one.
                EXPECT_LE(card->geometry().right(), card->parentWidget()->width());
            }
        }
    }
}

TEST_F(OverviewPageTest, EmptyBeforeTheFirstSnapshotAndBusyDisablesTheHeader) {
    auto page = showPage();
    // No snapshot has been set yet. The first four cards are plain counts and read 0; the token
    // card has its own format and is left out here, as is the project card.
    for (MetricCard *card : page->metricCards().mid(0, 4)) {
        EXPECT_EQ(card->valueView()->text(), QStringLiteral("0"));
    }
    EXPECT_TRUE(page->presenceNames().isEmpty());
    EXPECT_TRUE(page->refreshButton()->isEnabled());
    EXPECT_FALSE(page->startAllButton()->isEnabled()); // nothing to start
    EXPECT_TRUE(page->startAllButton()->toolTip().contains(QStringLiteral("All managed projects are already running or busy.")));
    EXPECT_TRUE(page->stopAllButton()->toolTip().contains(QStringLiteral("No managed project is currently running.")));

    // One project without any profile is enough to make "start all" available, and the tooltip
    // that explained why it was disabled goes away.
    setProfiles({}, {test::makeProject(QStringLiteral("a"), QStringLiteral("alpha"))});
    page->rebuild();
    EXPECT_TRUE(page->startAllButton()->isEnabled());
    EXPECT_TRUE(page->startAllButton()->toolTip().isEmpty());
    f.access().beginBusy(QString(), true);
    page->rebuild();
    EXPECT_FALSE(page->refreshButton()->isEnabled());
    EXPECT_FALSE(page->startAllButton()->isEnabled());
    EXPECT_FALSE(page->stopAllButton()->toolTip().isEmpty());
    // Ends the busy state with the same arguments that began it.
    f.access().endBusy(QString(), true);
}

// No profile yet: the presence card sends the user to tunnel-client only
// when it was not found, else to a first project.
TEST_F(OverviewPageTest, TheEmptyPresenceCardPointsToWhatIsMissing) {
    const QString install = QStringLiteral("Install or locate tunnel-client, then refresh the environment.");
    const QString create = QStringLiteral("Create a new MCP project or import an existing project folder.");
    // Each case names the hint that must appear and the one that must not, so a card showing both
    // would fail. The optional is spelled out in both tuples because the elements of a braced list
    // in a range-for need one common type.
    for (const auto &[path, shown, hidden] : {std::tuple{std::optional<QString>(), install, create},
                                              std::tuple{std::optional<QString>(QStringLiteral("/usr/bin/tunnel-client")),
                                                         create, install}}) {
        SCOPED_TRACE(path.value_or(QStringLiteral("not found")).toStdString());
        ManagerSnapshotData data;
        data.tunnelClientPath = path;
        f.access().setSnapshot(ManagerSnapshot(std::move(data)));
        auto page = showPage();
        QStringList texts;
        for (QLabel *label : page->findChildren<QLabel *>()) {
            texts << label->text();
        }
        EXPECT_TRUE(texts.contains(shown));
        EXPECT_FALSE(texts.contains(hidden));
    }
}

TEST_F(OverviewPageTest, PanelsStandSideBySideFrom980) {
    auto page = showPage();
    AdaptiveRow *panels = page->panels();
    // The row is resized directly, without the page's layout. 979 and 980 pin the exact threshold,
    // and 700 afterwards shows that the row also goes back from side by side to stacked.
    for (const auto &[width, sideBySide] : {std::pair{979, false}, std::pair{980, true}, std::pair{700, false}}) {
        panels->resize(width, 400);
        EXPECT_EQ(panels->isSideBySide(), sideBySide) << width;
    }
}

// With profiles listed no line of either panel wraps: the panels still
// take their cards' height, side by side and one above the other, rather
// than being squeezed to nothing under the heatmap.
TEST_F(OverviewPageTest, ThePanelsTakeTheirCardsHeightAtEveryWidth) {
    setProfiles({profile(QStringLiteral("alpha"), TunnelProfileState::ready, true, true),
                 profile(QStringLiteral("beta"), TunnelProfileState::ready)});
    EnvironmentStatusData env;
    env.uv = ToolStatus(ToolStatusData{.name = "uv", .installed = true, .version = "uv 0.9.2"});
    f.access().setEnvironmentStatus(EnvironmentStatus(env));
    // 900 lies under the threshold of 980, so the panels are stacked there, while 1200 leaves room
    // for both next to each other.
    for (const int width : {1200, 900}) {
        SCOPED_TRACE(width);
        auto page = showPage(width);
        changeAndSettle();
        // The helper ends by delivering deferred deletions alone. This call delivers the other
        // posted events too, layout requests among them, so that the heights below are final.
        QCoreApplication::sendPostedEvents();
        AdaptiveRow *panels = page->panels();
        // Direct children only, since the cards contain widgets of their own that would be counted
        // otherwise.
        const QList<QWidget *> cards = panels->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_EQ(cards.size(), 2);
        for (QWidget *card : cards) {
            EXPECT_GE(card->height(), card->minimumSizeHint().height());
            EXPECT_GT(card->height(), 100);
            EXPECT_GE(panels->height(), card->geometry().bottom());
        }
        EXPECT_GE(panels->y(), page->chart()->geometry().bottom());
    }
}

TEST_F(OverviewPageTest, TokenRefreshRunsAfterTheFirstFrameAndEvery5sWhileTheWindowIsVisible) {
    setProfiles({profile(QStringLiteral("alpha"), TunnelProfileState::ready)});
    auto page = showPage();
    f.pump();
    EXPECT_EQ(f.recordings, 1); // after the first frame
    f.advance(5s);
    EXPECT_EQ(f.recordings, 2);

    // Hidden in the tray: the ticks do nothing.
    f.controller->setUiMode(false, false, false);
    // Three periods pass while the window counts as hidden, and the count stays at 2. The timer's
    // work resumes on the first tick after the window is visible again.
    f.advance(15s);
    EXPECT_EQ(f.recordings, 2);
    f.controller->setUiMode(true, false, false);
    f.advance(5s);
    EXPECT_EQ(f.recordings, 3);

    // An estimate longer than the period: the ticks during it are dropped.
    f.recordingDelay = 12s;
    f.advance(5s);
    EXPECT_EQ(f.recordings, 4);
    EXPECT_TRUE(page->tokenRefreshRunning());
    f.recordingDelay = 0ms;
    // The new delay applies to later estimates; the running one still takes its 12 s. The ticks at
    // 5 s and 10 s after its start are therefore dropped. It ends at 12 s, and the tick at 15 s,
    // reached by the next advance, starts the fifth estimate.
    f.advance(10s);
    EXPECT_EQ(f.recordings, 4);
    f.advance(5s);
    EXPECT_FALSE(page->tokenRefreshRunning());
    EXPECT_EQ(f.recordings, 5);

    // A failed estimate is not shown and the next tick tries again.
    f.failNextRecording = QStringLiteral("disk full");
    f.advance(5s);
    EXPECT_EQ(f.recordings, 6);
    EXPECT_FALSE(page->tokenRefreshRunning());
    f.advance(5s);
    EXPECT_EQ(f.recordings, 7);

    // Leaving the page stops the timer.
    page.reset();
    // Four periods without a page must add no estimate.
    f.advance(20s);
    EXPECT_EQ(f.recordings, 7);
}

// Each 5 s estimate reaches the snapshot and the token card, not only the
// recording.
TEST_F(OverviewPageTest, TheTokenEstimateOfATickIsShown) {
    setProfiles({profile(QStringLiteral("alpha"), TunnelProfileState::ready)});
    auto page = showPage();
    f.pump();
    // The estimate after the first frame has to be over before a total is prepared, so that each
    // total below belongs to one later tick.
    ASSERT_EQ(f.recordings, 1);
    const qint64 totals[] = {4321, 1'250'000};
    for (const qint64 total : totals) {
        SCOPED_TRACE(total);
        // Set before time advances, because the estimate made by the coming tick has to return it.
        f.recordedTotal = total;
        f.advance(5s);
        // The controller is not started here, so it does not announce the
        // change itself.
        f.access().notify();
        f.pump();
        ASSERT_TRUE(f.controller->snapshot());
        EXPECT_EQ(f.controller->snapshot()->totalEstimatedTokens(), total);
        const QList<MetricCard *> &cards = page->metricCards();
        ASSERT_EQ(cards.size(), 6);
        EXPECT_EQ(cards[4]->valueView()->text(), formatEstimatedTokens(total));
    }
}

TEST_F(OverviewPageTest, ChangesRebuildThePageButKeepTheChartsRange) {
    setProfiles({profile(QStringLiteral("alpha"), TunnelProfileState::ready)});
    auto page = showPage();
    TokenUsageChart *chart = page->chart();
    chart->setRange(TokenHeatmapRange::month);
    setProfiles({profile(QStringLiteral("alpha"), TunnelProfileState::ready),
                 profile(QStringLiteral("beta"), TunnelProfileState::ready)});
    // The signal does not rebuild within the call. The page still lists one name right after it
    // and two once the event loop has turned.
    Q_EMIT f.controller->changed();
    EXPECT_EQ(page->presenceNames().size(), 1); // on the next turn of the event loop
    f.pump();
    EXPECT_EQ(page->presenceNames().size(), 2);
    // The chart must be the same object, not a new one given the old range.
    EXPECT_EQ(page->chart(), chart);
    EXPECT_EQ(chart->range(), TokenHeatmapRange::month);
}

TEST_F(OverviewPageTest, ChangesUpdateTheWidgetsInPlaceAndOnlyNewProfilesAddRows) {
    const QString alpha = QStringLiteral("alpha");
    const QString beta = QStringLiteral("beta");
    setProfiles({profile(alpha, TunnelProfileState::ready), profile(beta, TunnelProfileState::stopped)});
    auto page = showPage();
    // Settles the page once before the baseline is taken, so that changes still due from the first
    // showing are not blamed on the steps below.
    changeAndSettle();
    const QList<QPointer<QWidget>> before = widgetsOf(page.get());
    const QStringList labelsBefore = statusLabels(page.get());

    // The same profiles in other states, a scan and a message: values change,
    // every widget stays and none is added.
    EnvironmentStatusData env;
    env.uv = ToolStatus(ToolStatusData{.name = "uv", .installed = true, .version = "uv 0.9.2"});
    // The changes build on each other: each is applied on top of the ones before it, and all are
    // compared with the same baseline.
    const struct {
        const char *what;
        std::function<void()> apply;
    } changes[] = {
        {"states", [&] {
             setProfiles({profile(alpha, TunnelProfileState::stopped),
                          profile(beta, TunnelProfileState::ready, true, true)});
         }},
        {"environment", [&] { f.access().setEnvironmentStatus(EnvironmentStatus(env)); }},
        {"message", [&] { f.access().setStatusMessage(QStringLiteral("Environment scanned")); }},
        {"nothing", [] {}},
    };
    for (const auto &change : changes) {
        change.apply();
        changeAndSettle();
        // The two checks work together: the first proves that no old widget was destroyed, the
        // second that none was added. Either alone would miss half of a replacement.
        EXPECT_EQ(alive(before), before.size()) << change.what;
        EXPECT_EQ(page->findChildren<QWidget *>().size(), before.size()) << change.what;
    }
    EXPECT_EQ(page->metricCards().at(1)->valueView()->text(), QStringLiteral("1")); // beta ready
    EXPECT_EQ(page->metricCards().at(3)->valueView()->text(), QStringLiteral("1")); // beta AI active
    // Proves that the badges did change, since a page that ignored the signal would also keep its
    // widgets.
    EXPECT_NE(statusLabels(page.get()), labelsBefore);
    // The status is the status bar's: the readiness card shows the tools
    // and the keys only.
    for (QLabel *label : page->findChildren<QLabel *>()) {
        EXPECT_NE(label->text(), QStringLiteral("Environment scanned"));
    }
    EXPECT_EQ(page->findChildren<QWidget *>(QStringLiteral("readinessCheck")).first()->property("ok").toBool(), true);

    // A profile more: one row more, the rest kept; a profile less: a row less.
    setProfiles({profile(alpha, TunnelProfileState::stopped), profile(beta, TunnelProfileState::ready),
                 profile(QStringLiteral("gamma"), TunnelProfileState::ready)});
    changeAndSettle();
    EXPECT_EQ(alive(before), before.size());
    EXPECT_EQ(page->presenceNames(), (QStringList{alpha, beta, QStringLiteral("gamma")}));
    EXPECT_EQ(statusLabels(page.get()).size(), 3);
    setProfiles({profile(beta, TunnelProfileState::ready)});
    changeAndSettle();
    EXPECT_EQ(page->presenceNames(), QStringList{beta});
    EXPECT_EQ(statusLabels(page.get()).size(), 1);
    // Even after rows came and went, the metric cards are still those of the baseline.
    for (MetricCard *card : page->metricCards()) {
        EXPECT_TRUE(before.contains(QPointer<QWidget>(card)));
    }
    EXPECT_EQ(page->metricCards().first()->valueView()->text(), QStringLiteral("1"));
}

TEST_F(OverviewPageTest, AHiddenPageDoesNoWorkUntilItIsShownAgain) {
    setProfiles({profile(QStringLiteral("alpha"), TunnelProfileState::ready)});
    auto page = showPage();
    page->hide();
    setProfiles({profile(QStringLiteral("alpha"), TunnelProfileState::ready),
                 profile(QStringLiteral("beta"), TunnelProfileState::ready)});
    changeAndSettle();
    Q_EMIT f.controller->changed();
    f.pump();
    // Nothing rebuilt while hidden, however many changes came.
    EXPECT_EQ(page->presenceNames(), QStringList{QStringLiteral("alpha")});
    EXPECT_EQ(page->metricCards().first()->valueView()->text(), QStringLiteral("1"));
    // A change that arrives while the page is hidden marks it stale and schedules nothing, so
    // repeated changes cost no rebuild.
    EXPECT_TRUE(page->stale());
    EXPECT_FALSE(page->rebuildPending());

    // Shown again: up to date before its first frame.
    page->show();
    EXPECT_EQ(page->presenceNames(), (QStringList{QStringLiteral("alpha"), QStringLiteral("beta")}));
    EXPECT_EQ(page->metricCards().first()->valueView()->text(), QStringLiteral("2"));
    EXPECT_FALSE(page->stale());
}

// Usage that cannot be synced, because the platform API's answer is
// refused (here it comes compressed), is said once in the status, and the
// Overview no longer says the history is synced until a sync succeeds.
TEST(OverviewEndToEndTest, ARefusedUsageSyncIsSaidOnceAndTheHistoryIsNoLongerCalledSynced) {
    setMotionEnabled(false);
    test::TemporaryAppData appData;
    test::FakePeers peers;
    // The directory of fakes comes first in PATH, so its programs are found before installed ones
    // of the same name. This has to be in place before the window starts and looks for its tools.
    test::ScopedEnvironment path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH"));
    test::SerenaToolEnvironment serena;
    // The platform API of the installation that the program finds.
    test::FakePlatformApi api(test::runTask(InstallationIdentityService().getOrCreate()));
    // The body is plain JSON; the Content-Encoding header alone makes the answer count as
    // compressed.
    test::HttpFixtureServer::Response compressed = test::HttpFixtureServer::json("{}");
    compressed.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    api.answerSync(compressed);
    // Declared outside the options callback so that the test and the window share one service: the
    // test records and syncs through it, and the window reports what happens.
    std::shared_ptr<TokenUsageService> usage;
    test::LiveMainWindow app(std::make_shared<MemorySecureStore>(), [&](AppControllerOptions &options) {
        options.platformApiBaseUrl = api.baseUrl();
        usage = std::make_shared<TokenUsageService>(api.baseUrl(), AppPaths::current());
        options.services.tokenUsageService = usage;
    });
    app.start();
    ASSERT_TRUE(app.waitForStartup()) << app.controller().statusMessage().toStdString();
    ASSERT_EQ(app.shell().section(), ShellSection::overview);
    ASSERT_TRUE(app.waitUntilShown([&] { return app.controller().startupSettled(); }));
    const QString synced = QStringLiteral("Local-first 3-hour activity · synced efficiently to your installation");
    const QString local = QStringLiteral("3-hour activity · kept on this computer");
    const QString failed = QStringLiteral("Token usage sync failed: The answer of 127.0.0.1 came compressed (gzip) "
                                          "although an uncompressed one was asked for, so it was not accepted.");
    EXPECT_TRUE(app.waitUntilShown([&] { return app.visibleTexts().contains(synced); }));

    // The first usage recorded in this run is sent at once.
    test::runTask(usage->recordSessionUsage({{QStringLiteral("alpha"), 9}}));
    ASSERT_TRUE(app.waitUntilShown([&] { return !usage->isSyncInFlight(); }));
    // All three conditions are tested on one reading of the texts, so the failure and the changed
    // history line must be on screen together.
    EXPECT_TRUE(app.waitUntilShown([&] {
        const QStringList texts = app.visibleTexts();
        return texts.contains(failed) && texts.contains(local) && !texts.contains(synced);
    })) << app.visibleTexts().join(u'|').toStdString();

    // Said once: the next failed try leaves the status that came after it.
    AppActionButton *refresh = nullptr;
    // Other pages can have a button with the same text, so the visibility check picks one that can
    // be clicked in the window as shown.
    for (AppActionButton *button : app.window().findChildren<AppActionButton *>()) {
        if (button->text() == QStringLiteral("Refresh") && button->isVisibleTo(&app.window())) {
            refresh = button;
        }
    }
    ASSERT_NE(refresh, nullptr);
    QTest::mouseClick(refresh, Qt::LeftButton);
    const QString refreshed = QStringLiteral("Manager state refreshed");
    ASSERT_TRUE(app.waitUntilShown(
        [&] { return !app.controller().busy() && app.visibleTexts().contains(refreshed); }));
    // A direct call hands the failure to its caller as an exception. It is the second request,
    // after the one set off by the recording, and the status must still read as the refresh left
    // it.
    EXPECT_ANY_THROW(test::runTask(usage->syncNow()));
    EXPECT_EQ(api.syncRequests().size(), 2);
    EXPECT_EQ(app.controller().statusMessage(), refreshed);

    // A sync that succeeds: the history is synced again.
    api.answerSync(test::HttpFixtureServer::json("{}"));
    test::runTask(usage->syncNow());
    EXPECT_TRUE(app.waitUntilShown([&] {
        const QStringList texts = app.visibleTexts();
        return texts.contains(synced) && !texts.contains(local);
    }));
    app.exit();
}

} // namespace
} // namespace vendrel
