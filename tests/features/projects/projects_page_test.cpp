/*
 * Drives a ProjectsPage against a controller from the test fixture and reads back what its cards,
 * badges, buttons and remove dialog show. The usual path is: set runtimes, put a snapshot of
 * projects and profiles into the controller, notify, build the page, then inspect the cards by
 * position or by project id. Setting state and notifying are separate steps, so a test can also
 * change the controller silently and hand one card its project again through sync(). Long lists
 * are filled over several turns of the event loop, so tests of them wait for the card count before
 * they look further. The paging tests also count widgets, layout events, text measurements and
 * paints, to pin down how little work growing the list may cause.
 */
#include "features/projects/projects_page.h"

#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "features/projects/ownership_strip.h"
#include "features/projects/project_card.h"
#include "features/projects/remove_project_dialog.h"
#include "support/app_controller_fixture.h"
#include "support/console_page_fixture.h"
#include "support/paint_count.h"
#include "widgets/app_action_button.h"
#include "widgets/elided_label.h"
#include "widgets/empty_panel.h"
#include "widgets/material_icons.h"
#include "widgets/overlay_host.h"
#include "widgets/presence_presentation.h"
#include "widgets/status_badge.h"

#include <QLabel>
#include <QTextLayout>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace vendrel {
namespace {

using Button = ProjectCard::Button;

// The message is written only when one is given, so without it the data keeps its own default
// text. That lets the badge test compare a card's last row with whatever lastMessage() returns.
ProjectRuntime runtimeOf(ManagedProcessState serena, ManagedProcessState tunnel, const QString &message = {}) {
    ProjectRuntimeData data;
    data.serenaState = serena;
    data.tunnelState = tunnel;
    if (!message.isEmpty()) {
        data.lastMessage = message;
    }
    return ProjectRuntime(data);
}

// An AI-active profile is marked connected as well, because activity without a connection would be
// a contradictory state. The name goes in unchanged, stray spaces and capitals included: "P-MCP "
// keeps its trailing space, which the badge test uses to check how names are matched.
TunnelProfile listedProfile(const QString &name, TunnelProfileState state, bool aiActive = false) {
    TunnelProfileData data;
    data.name = name;
    data.path = QStringLiteral("/profiles/") + name + QStringLiteral(".yaml");
    data.state = state;
    data.isAiActive = aiActive;
    data.isAiConnected = aiActive;
    data.lastMessage = QStringLiteral("Healthy");
    return TunnelProfile(std::move(data));
}

class ProjectsPageTest : public ::testing::Test {
protected:
    // The tests read widgets and dialogs after a few turns of the event loop at most, so a
    // transition still in flight could change what they see.
    void SetUp() override { setMotionEnabled(false); }

    // Shows the projects and profiles as a refresh would.
    void showSnapshot(const QList<ProjectProfile> &projects, const QList<TunnelProfile> &profiles) {
        // Both lists replace the former ones whole. A profile or project left out of the call is
        // gone from the controller, which is how the tests remove cards and empty the page.
        ManagerSnapshotData data;
        data.projects = projects;
        data.profiles = profiles;
        // The snapshot has to be in place before notify(), since a page that already exists
        // updates its cards in answer to the notification.
        fixture.access().setSnapshot(ManagerSnapshot(data));
        fixture.access().notify();
    }

    std::unique_ptr<ProjectsPage> makePage() {
        // The page has no parent, so the returned pointer owns it. It also works on the fixture's
        // controller: a test keeps the page in a local variable, which goes before the fixture
        // member does.
        auto page = std::make_unique<ProjectsPage>(fixture.controller.get());
        setLocalizationScope(page.get(), AppLanguage::english);
        // As the root view does on a language change: a card makes its
        // badges again meanwhile.
        QList<QPointer<QWidget>> children;
        // The children are collected before any event is sent, because handling the event can
        // delete some of them. QPointer turns null for those, where a plain pointer would dangle.
        for (QWidget *child : page->findChildren<QWidget *>()) {
            children.append(child);
        }
        for (const QPointer<QWidget> &child : children) {
            // A badge replaced by its card earlier in this loop is null by now and is skipped. Its
            // replacement was not in the list, and was made with the English scope already set.
            if (child) {
                QEvent change(QEvent::LanguageChange);
                QCoreApplication::sendEvent(child, &change);
            }
        }
        // The page itself comes after its children, as findChildren() does not include it.
        // sendEvent() delivers at once, so the texts can be compared as soon as this function
        // returns.
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(page.get(), &change);
        return page;
    }

    // `count` projects, each with a profile of its own as on a real machine,
    // on a page that has made its first page of cards; `ids` gets the ids.
    std::unique_ptr<ProjectsPage> openOwnProjects(int count, QStringList *ids = nullptr) {
        QList<ProjectProfile> projects;
        QList<TunnelProfile> profiles;
        for (int i = 0; i < count; ++i) {
            // Project i is "pi" and refers to the profile "pi-mcp", which the next line lists as
            // ready. With i = 3 that is "p3" and "p3-mcp". All projects have the same shape, so
            // their cards hold the same number of widgets, and the widget count in the Show more
            // test relies on that.
            projects << test::makeProject(QStringLiteral("p%1").arg(i), QStringLiteral("p%1-mcp").arg(i));
            profiles << listedProfile(QStringLiteral("p%1-mcp").arg(i), TunnelProfileState::ready);
            if (ids != nullptr) {
                *ids << projects.last().id();
            }
        }
        showSnapshot(projects, profiles);
        auto view = makePage();
        view->resize(1100, 800);
        view->show();
        // The first page of cards is also filled over time, so the size is awaited. EXPECT is used
        // because ASSERT returns without a value, which a function returning a page cannot do;
        // callers check the count again themselves. The cast gives std::min two arguments of one
        // type.
        EXPECT_TRUE(test::waitUntil([&] {
            return view->cards().size() == std::min(count, int(ProjectsPage::kCardsPerPage));
        }));
        // Lets pending layout and paint work finish, so that tests which count such events start
        // from a settled page.
        test::pumpEvents();
        return view;
    }

    // GoogleTest builds a new fixture object for each test, so runtimes, busy marks and snapshots
    // do not carry over from one test to the next. Within a test they do, and loops over cases
    // must overwrite or release them.
    test::ControllerFixture fixture;
};

TEST_F(ProjectsPageTest, EmptyListShowsThePanelAndTheStripExplainsItsDisabledButtons) {
    auto page = makePage();
    // No snapshot was set, so this is the page over a controller that has not been given any
    // projects.
    EXPECT_TRUE(page->showsEmptyPanel());
    EXPECT_EQ(page->emptyPanel()->titleLabel()->text(), QStringLiteral("No managed projects yet"));
    // With nothing to start and nothing to stop, both buttons are off together. Each still gives
    // the reason that belongs to its own action.
    EXPECT_FALSE(page->ownershipStrip()->startAllButton()->isEnabled());
    EXPECT_FALSE(page->ownershipStrip()->stopAllButton()->isEnabled());
    EXPECT_TRUE(page->ownershipStrip()->startAllButton()->toolTip().contains(
        QStringLiteral("All managed projects are already running or busy.")));
    EXPECT_TRUE(page->ownershipStrip()->stopAllButton()->toolTip().contains(
        QStringLiteral("No managed project is currently running.")));
    EXPECT_TRUE(page->newProjectButton()->isEnabled());
    EXPECT_TRUE(page->importButton()->isEnabled());
    EXPECT_TRUE(page->newProjectButton()->toolTip().isEmpty());

    // A running command that shows busy disables both header buttons.
    fixture.access().beginBusy(QString(), true);
    fixture.access().notify();
    EXPECT_FALSE(page->newProjectButton()->isEnabled());
    EXPECT_FALSE(page->importButton()->isEnabled());
    // The arguments repeat those of beginBusy(). As with the start of the command, the page learns
    // of its end only through the notification that follows.
    fixture.access().endBusy(QString(), true);
    fixture.access().notify();
    EXPECT_TRUE(page->newProjectButton()->isEnabled());
}

TEST_F(ProjectsPageTest, CardsAreKeptByIdAcrossNotifications) {
    const ProjectProfile alpha = test::makeProject(QStringLiteral("alpha"), QStringLiteral("alpha-mcp"));
    const ProjectProfile beta = test::makeProject(QStringLiteral("beta"), QStringLiteral("beta-mcp"));
    // No profiles are passed, so no discovered card joins the two managed ones and the positions
    // below are those of the projects.
    showSnapshot({alpha, beta}, {});
    auto page = makePage();
    ASSERT_EQ(page->cards().size(), 2);
    // QPointer serves two checks: that the same object is still there after notifications, and
    // later that it has really been destroyed. A plain address could not show the second.
    QPointer<ProjectCard> first = page->cards()[0];
    QPointer<ProjectCard> second = page->cards()[1];
    for (int i = 0; i < 10; ++i) {
        fixture.access().notify();
    }
    EXPECT_EQ(page->cards()[0], first.data());
    EXPECT_EQ(page->cards()[1], second.data());

    // A renamed project keeps its card; a new one gets one; order follows.
    ProjectProfileData renamed = beta.data();
    // The data was copied from beta, so the id is still "beta" and only the name differs. That is
    // what lets the page find the existing card.
    renamed.name = QStringLiteral("Beta renamed");
    const ProjectProfile gamma = test::makeProject(QStringLiteral("gamma"), QStringLiteral("gamma-mcp"));
    // The new order is beta, gamma, alpha. Beta's card therefore moves from position 1 to 0,
    // gamma's new card takes 1 and alpha's moves from 0 to 2.
    showSnapshot({ProjectProfile(renamed), gamma, alpha}, {});
    ASSERT_EQ(page->cards().size(), 3);
    EXPECT_EQ(page->cards()[0], second.data());
    EXPECT_EQ(page->cards()[0]->nameLabel()->text(), QStringLiteral("Beta renamed"));
    EXPECT_EQ(page->cards()[2], first.data());
    EXPECT_EQ(page->card(QStringLiteral("gamma")), page->cards()[1]);

    // A removed project's card goes.
    showSnapshot({gamma}, {});
    // No turn of the event loop lies between the snapshot and this check, so the cards must be
    // destroyed by the time the notification returns. Deferred deletion would leave these pointers
    // set.
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(page->cards().size(), 1);
    showSnapshot({}, {});
    EXPECT_TRUE(page->showsEmptyPanel());
}

TEST_F(ProjectsPageTest, ALongListIsShownAPageAtATimeWithANoteAndShowMore) {
    const int page = ProjectsPage::kCardsPerPage;
    // The texts below expect 50 cards a page, which makes this 107 managed projects. The seven
    // extra ones leave a last page that is not full.
    const int count = 2 * page + 7;
    QList<ProjectProfile> projects;
    for (int i = 0; i < count; ++i) {
        projects << test::makeProject(QStringLiteral("p%1").arg(i), QStringLiteral("p%1-mcp").arg(i));
    }
    // A repeated id is one project, counted once.
    projects << projects.first();
    // No project refers to this profile, so it adds one discovered card behind the managed ones.
    // That brings the total to 108; the repeated p0 adds nothing.
    QList<TunnelProfile> profiles{test::makeProfile(QStringLiteral("found-mcp"))};
    showSnapshot(projects, profiles);
    auto view = makePage();
    view->resize(1000, 800);
    view->show();
    const auto shownIds = [&] {
        QStringList ids;
        for (ProjectCard *card : view->cards()) {
            ids << card->project().id();
        }
        return ids;
    };
    // Gives the ids expected in the first n positions. Indexes below count are the managed
    // projects p0 to p106, and index 107 is the discovered profile, so firstIds(108) covers the
    // whole list.
    const auto firstIds = [&](int n) {
        QStringList ids;
        for (int i = 0; i < n; ++i) {
            ids << (i < count ? QStringLiteral("p%1").arg(i) : QStringLiteral("discovered-profile:found-mcp"));
        }
        return ids;
    };
    // One row for each stage of the list, in the order the clicks reach them. The second offers
    // 108 - 100 = 8 cards rather than a full page, and the third has nothing left to offer, so its
    // empty note means a hidden row. The texts spell out numbers for a page of 50 and must change
    // with kCardsPerPage.
    const struct {
        int shown;
        QString note;
        QString more;
    } pages[] = {
        {page, QStringLiteral("Showing 50 of 108 projects."), QStringLiteral("Show 50 more")},
        {2 * page, QStringLiteral("Showing 100 of 108 projects."), QStringLiteral("Show 8 more")},
        {count + 1, QString(), QString()},
    };
    for (const auto &p : pages) {
        SCOPED_TRACE(p.shown);
        // The cards come a slice at a time.
        ASSERT_TRUE(test::waitUntil([&] { return view->cards().size() == p.shown; }));
        EXPECT_EQ(view->cards().size(), p.shown);
        EXPECT_EQ(shownIds(), firstIds(p.shown));
        EXPECT_EQ(view->projectCount(), count + 1);
        // isHidden() reads the row's own flag, so the answer does not depend on whether the row is
        // scrolled into view or its parents are visible.
        EXPECT_EQ(view->moreRow()->isHidden(), p.note.isEmpty());
        if (!p.note.isEmpty()) {
            EXPECT_EQ(view->shownNote()->text(), p.note);
            EXPECT_EQ(view->showMoreButton()->text(), p.more);
            // Notifications keep the page as it is.
            fixture.access().notify();
            test::pumpEvents();
            EXPECT_EQ(view->cards().size(), p.shown);
            // The click at the end of one round produces the page the next round waits for. The
            // last row has no note and therefore no click.
            QTest::mouseClick(view->showMoreButton(), Qt::LeftButton);
        }
    }

    // Fewer projects than are shown: every card, no note.
    showSnapshot(projects.mid(0, 3), {});
    // Dropping cards needs no waiting: the surplus is gone when the notification returns. Growing
    // back, below, is awaited because new cards are made in slices.
    EXPECT_EQ(shownIds(), firstIds(3));
    EXPECT_TRUE(view->moreRow()->isHidden());
    // The shown count stays what the user asked for when the list grows back.
    showSnapshot(projects, profiles);
    EXPECT_TRUE(test::waitUntil([&] { return view->cards().size() == count + 1; }));
    EXPECT_EQ(shownIds(), firstIds(count + 1));
}

// Counts the layout and resize events of the widgets it watches.
class LayoutEvents : public QObject {
public:
    // Goes up for events of either kind, so zero means that a watched card was neither resized nor
    // asked to lay itself out.
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) {
            ++count;
        }
        // Returning false lets the event go on to the widget. Swallowing it would stop the very
        // layout being counted.
        return false;
    }
};

TEST_F(ProjectsPageTest, ShowMoreMakesAndLaysOutOnlyTheCardsItAdds) {
    const int page = ProjectsPage::kCardsPerPage;
    // Three pages of projects allow two clicks, so the check runs once from a short list and once
    // from a longer one. Work that grows with the cards already shown would appear in either
    // round.
    auto view = openOwnProjects(3 * page);
    ASSERT_EQ(view->cards().size(), page);
    // Adds up how often the detail labels of the given cards have measured their text. Only the
    // difference between two sums matters: the labels were measured when first laid out, so the
    // starting value need not be zero.
    const auto measured = [](const QList<ProjectCard *> &cards) {
        int sum = 0;
        for (ProjectCard *card : cards) {
            for (ElidedLabel *label : card->detailViews()) {
                sum += label->measurements();
            }
        }
        return sum;
    };
    for (int shown = page; shown < 3 * page; shown += page) {
        SCOPED_TRACE(shown);
        const QList<ProjectCard *> before = view->cards();
        ASSERT_EQ(before.size(), shown);
        const int measurementsBefore = measured(before);
        // A fresh counter for each round, installed before the click and on the old cards alone.
        // Layout of the new cards is expected and must not be counted.
        LayoutEvents events;
        for (ProjectCard *card : before) {
            card->installEventFilter(&events);
        }
        const qsizetype widgetsBefore = view->findChildren<QWidget *>().size();
        QTest::mouseClick(view->showMoreButton(), Qt::LeftButton);
        // Made a slice at a time, with the event loop served between slices.
        EXPECT_EQ(view->cards().size(), shown + ProjectsPage::kCardsPerSlice);
        ASSERT_TRUE(test::waitUntil([&] { return view->cards().size() == shown + page; }));
        test::pumpEvents();
        EXPECT_EQ(view->cards().mid(0, shown), before);
        // Only the new cards were made: the page holds a card per card shown,
        // and the widgets grew by the new cards' own.
        EXPECT_EQ(view->findChildren<ProjectCard *>().size(), shown + page);
        // The extra one is the card itself, which findChildren() on the card leaves out. If a card
        // held 15 widgets inside it, perCard would be 16 and a page of 50 would add 800. The
        // equality also holds in the last round, so the widgets of the Show more row have to stay
        // in the page when there is nothing left to show.
        const qsizetype perCard = before.last()->findChildren<QWidget *>().size() + 1;
        EXPECT_EQ(view->findChildren<QWidget *>().size(), widgetsBefore + page * perCard);
        // The cards shown before were neither laid out nor measured again.
        EXPECT_EQ(events.count, 0);
        EXPECT_EQ(measured(before), measurementsBefore);
        // A notification that changes nothing touches no card either.
        fixture.access().notify();
        test::pumpEvents();
        EXPECT_EQ(events.count, 0);
        EXPECT_EQ(measured(before), measurementsBefore);
        for (ProjectCard *card : before) {
            // The old cards are watched again by the next round's counter, together with the cards
            // added in this one.
            card->removeEventFilter(&events);
        }
    }
}

// Show more grows the list a slice a turn of the event loop until it holds
// every card it shows, in the projects' order. Meanwhile the cards already
// on screen are not drawn again, and a new card costs what its views need:
// its detail rows are single views, and the views that paint themselves
// take no caches of the application's style sheet (the card, which a rule
// styles, does).
TEST_F(ProjectsPageTest, ShowMoreGrowsTheListASliceATurnAndLeavesTheCardsShownAlone) {
    // A theme is in force before the cards are made, because the checks of Qt::WA_StyleSheet at
    // the end say nothing unless there is a style sheet to apply. Being declared before the page,
    // it also outlives it.
    test::ThemeSwitch theme;
    theme.to(ThemeBrightness::light);
    const int page = ProjectsPage::kCardsPerPage;
    QStringList ids;
    // A third page still to show keeps Show more (and the focus) where it is.
    auto view = openOwnProjects(3 * page, &ids);
    // The single click below leads to two pages, so the expected order is cut to those.
    ids = ids.mid(0, 2 * page);
    ASSERT_EQ(view->cards().size(), page);
    const QList<ProjectCard *> before = view->cards();
    // The pointer comes to the button and the focus with it first: what they
    // leave is drawn again.
    QTest::mouseMove(view->showMoreButton());
    view->showMoreButton()->setFocus();
    // The repaints caused by the pointer and the focus have to happen now. Left pending, they
    // would be charged to the counters installed next.
    test::pumpEvents();
    // One counter for each card already shown. They are held by pointer so that they keep their
    // addresses while the vector grows.
    std::vector<std::unique_ptr<test::PaintCount>> paints;
    for (ProjectCard *card : before) {
        paints.push_back(std::make_unique<test::PaintCount>(card));
    }

    QTest::mouseClick(view->showMoreButton(), Qt::LeftButton);
    int turns = 0;
    while (view->cards().size() < 2 * page && turns < 10 * page) {
        const qsizetype made = view->cards().size();
        QCoreApplication::processEvents();
        // Only passes of the event loop in which the list grew are counted. Passes that merely
        // handle other events do not make the filling look more spread out than it is.
        turns += view->cards().size() > made ? 1 : 0;
    }
    // The first slice is made inside the click, before the loop starts, hence the subtraction. If
    // a slice were 10 cards, a page of 50 would take five slices, leaving at least four turns
    // here.
    EXPECT_GE(turns, page / ProjectsPage::kCardsPerSlice - 1) << "slices over several turns";
    // Paints requested by the last slice may still be queued. They are let through before the
    // counters are read, or a late repaint would go unnoticed.
    test::pumpEvents();
    QStringList shown;
    for (ProjectCard *card : view->cards()) {
        shown << card->project().id();
    }
    EXPECT_EQ(shown, ids);
    EXPECT_EQ(view->cards().mid(0, page), before);
    int repainted = 0;
    for (const auto &count : paints) {
        repainted += count->count;
    }
    EXPECT_EQ(repainted, 0);

    // The last card comes from the final slice, so it stands for the cards made by the click
    // rather than for those the page opened with.
    ProjectCard *added = view->cards().last();
    EXPECT_TRUE(added->testAttribute(Qt::WA_StyleSheet));
    ASSERT_FALSE(added->detailViews().isEmpty());
    QList<QWidget *> selfPainted{added->statusBadge()};
    for (ElidedLabel *row : added->detailViews()) {
        // Each row sits directly in the card, with no container widget between them. A wrapper for
        // each row would add to the cost of every new card.
        EXPECT_EQ(row->parentWidget(), added);
        selfPainted << row;
    }
    for (Button which : {Button::edit, Button::start, Button::stop, Button::restart, Button::remove}) {
        selfPainted << added->button(which);
    }
    for (QWidget *v : selfPainted) {
        EXPECT_FALSE(v->testAttribute(Qt::WA_StyleSheet)) << v->metaObject()->className();
    }
}

TEST_F(ProjectsPageTest, BadgeAndStatusLineReadOneState) {
    using S = ManagedProcessState;
    using P = TunnelPresenceState;
    // clientSeen: an AI client's request was seen on a connected tunnel.
    const auto listed = [](TunnelProfileState state, bool connected = false, bool active = false,
                           bool clientSeen = true) {
        // The project in the loop refers to "p-mcp" while this profile is called "P-MCP ". The
        // rows with a listed profile therefore come out right only if names are matched without
        // regard to case and outer spaces.
        TunnelProfile profile = listedProfile(QStringLiteral("P-MCP "), state, active);
        // Activity implies a connection, and a client can be seen only over a connection. So
        // listed(ready) has no client seen although the parameter defaults to true, while
        // listed(ready, true, false, false) is a connection nobody has used, the case labelled
        // "Reachable".
        return profile.copyWith({.isAiConnected = connected || active,
                                 .isAiClientSeen = (connected || active) && clientSeen});
    };
    // This runtime's own message says it is running. The rows that use it expect the waiting line
    // instead, so they show that the card does not simply repeat the last message while the tunnel
    // is not ready.
    ProjectRuntimeData withPid = runtimeOf(S::running, S::running, QStringLiteral("Running - Tunnel PID 4242")).data();
    withPid.tunnelPid = 4242;
    const QString waiting = QStringLiteral("Waiting for the tunnel to report ready · Tunnel PID 4242");
    // The presence is what the controller should report, and badge, icon and line are what the
    // card should make of it. "Connected" and "Reachable" share one presence and icon, so there
    // only the label tells them apart.
    const struct {
        const char *name;
        std::optional<TunnelProfile> listed;
        ProjectRuntime runtime;
        QString badge;
        char16_t icon;
        TunnelPresenceState presence;
        QString line = {}; // empty: the runtime's own last message
    } cases[] = {
        {"one running, one stopped", std::nullopt, runtimeOf(S::running, S::stopped), QStringLiteral("Attention"),
         icons::warning, P::attention},
        {"one starting, one stopped", std::nullopt, runtimeOf(S::starting, S::stopped), QStringLiteral("Starting…"),
         icons::playArrow, P::starting},
        {"starting while the profile still reads offline", listed(TunnelProfileState::stopped),
         runtimeOf(S::running, S::starting, QStringLiteral("Starting tunnel-client")), QStringLiteral("Starting…"),
         icons::playArrow, P::starting},
        {"restarting", listed(TunnelProfileState::ready, true), runtimeOf(S::running, S::restarting),
         QStringLiteral("Restarting"), presenceIcon(P::reconnecting), P::reconnecting},
        {"both running, no profile listed", std::nullopt, runtimeOf(S::running, S::running), QStringLiteral("Running"),
         icons::checkCircle, P::ready},
        {"never ran", std::nullopt, ProjectRuntime(), QStringLiteral("Stopped"), icons::powerOff, P::offline},
        {"a failed process", std::nullopt, runtimeOf(S::failed, S::stopped, QStringLiteral("Serena exited (1)")),
         QStringLiteral("Attention"), icons::warning, P::attention},
        // A user's stop: the presence the profile still caches is not shown.
        {"stopped beside a cached connected presence", listed(TunnelProfileState::ready, true),
         runtimeOf(S::stopped, S::stopped, QStringLiteral("Stopped by user")), QStringLiteral("Stopped"),
         icons::powerOff, P::offline},
        {"stopped beside a cached AI-active presence", listed(TunnelProfileState::ready, true, true),
         runtimeOf(S::stopped, S::stopped), QStringLiteral("Stopped"), icons::powerOff, P::offline},
        // Our processes run, the tunnel is not ready yet: not "Offline".
        {"running beside an offline profile", listed(TunnelProfileState::stopped), ProjectRuntime(withPid),
         QStringLiteral("Starting…"), icons::playArrow, P::starting, waiting},
        {"running beside an unchecked profile", listed(TunnelProfileState::unknown), ProjectRuntime(withPid),
         QStringLiteral("Starting…"), icons::playArrow, P::starting, waiting},
        {"running and ready", listed(TunnelProfileState::ready), runtimeOf(S::running, S::running),
         QStringLiteral("Ready"), icons::checkCircle, P::ready},
        {"running and connected", listed(TunnelProfileState::ready, true), runtimeOf(S::running, S::running),
         QStringLiteral("Connected"), presenceIcon(P::connected), P::connected},
        {"running, reachable with no client seen", listed(TunnelProfileState::ready, true, false, false),
         runtimeOf(S::running, S::running), QStringLiteral("Reachable"), presenceIcon(P::connected), P::connected},
        {"running and AI-active", listed(TunnelProfileState::ready, true, true), runtimeOf(S::running, S::running),
         QStringLiteral("AI Active"), icons::sparkles, P::aiActive},
        {"running, the tunnel in attention", listed(TunnelProfileState::attention), runtimeOf(S::running, S::running),
         QStringLiteral("Attention"), icons::warning, P::attention},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the table against the shared mapping: where a row names its icon outright, that
        // icon must be the one for its presence. Rows that call presenceIcon() themselves pass
        // this trivially.
        EXPECT_EQ(presenceIcon(c.presence), c.icon);
        const ProjectProfile project = test::makeProject(QStringLiteral("p"), QStringLiteral("p-mcp"));
        // The project id is the same in all cases, so each runtime replaces the one before it. It
        // is set before the page is built, and the new page starts out from it.
        fixture.access().setRuntime(QStringLiteral("p"), c.runtime);
        showSnapshot({project}, c.listed ? QList<TunnelProfile>{*c.listed} : QList<TunnelProfile>{});
        auto page = makePage();
        ProjectCard *card = page->card(QStringLiteral("p"));
        ASSERT_NE(card, nullptr);
        // The controller's own answer is compared with the same expectation as the badge below.
        // The two cannot drift apart without one of these checks failing.
        EXPECT_EQ(fixture.controller->projectPresence(project).state, c.presence);
        ASSERT_NE(card->statusBadge(), nullptr);
        EXPECT_EQ(card->statusBadge()->label(), c.badge);
        EXPECT_EQ(card->statusBadge()->icon(), c.icon);
        // The expected colour is wrapped in an optional because the badge may have none. A badge
        // without a colour then fails the comparison.
        EXPECT_EQ(card->statusBadge()->color(), std::optional<QColor>(presenceStatusColor(c.presence)));
        EXPECT_EQ(card->statusBadge()->positive(), c.presence == TunnelPresenceState::aiActive);
        EXPECT_EQ(card->discoveredBadge(), nullptr);
        // The status line is the last detail row. For "stopped beside a cached connected presence"
        // it must read "Stopped by user", the runtime's message, although the profile still counts
        // as connected.
        EXPECT_EQ(card->detailTexts().last(), c.line.isEmpty() ? c.runtime.lastMessage() : c.line);
    }
}

TEST_F(ProjectsPageTest, DetailRowsOfManagedAndDiscoveredProjects) {
    // The two flags are given opposite values, so the row that names both would come out wrong if
    // they were swapped or one were used twice.
    ProjectProfileData managed = test::makeProject(QStringLiteral("m"), QStringLiteral("m-mcp")).data();
    managed.autoStart = true;
    managed.autoRestart = false;
    // The fourth argument is the project path, here three spaces. It is not empty, so it must not
    // be replaced by the text for a path that is not configured.
    ProjectProfileData blanks = test::makeProject(QStringLiteral("b"), QStringLiteral("b-mcp"), {}, QStringLiteral("   ")).data();
    const TunnelProfile listed = listedProfile(QStringLiteral("found"), TunnelProfileState::ready);
    showSnapshot({ProjectProfile(managed), ProjectProfile(blanks)}, {listed});
    auto page = makePage();
    ASSERT_EQ(page->cards().size(), 3);

    ProjectCard *m = page->card(QStringLiteral("m"));
    // The order of the rows is part of the expectation, as other tests take the status line to be
    // the last one. No runtime was set for this project, which gives "Not started".
    EXPECT_EQ(m->detailTexts(), (QStringList{QStringLiteral("Project path not configured"),
                                             QStringLiteral("Tunnel profile: m-mcp"),
                                             QStringLiteral("Auto start on · Auto restart after crash off"),
                                             QStringLiteral("Not started")}));
    // Icons and texts run in parallel, one icon for each row. The icon list therefore has to keep
    // the length and order of the text list above.
    EXPECT_EQ(m->detailIcons(), (QList<char16_t>{icons::folder, icons::hub, icons::restart, icons::info}));
    // Blanks are shown as stored.
    EXPECT_EQ(page->card(QStringLiteral("b"))->detailTexts().first(), QStringLiteral("   "));

    // Neither project refers to the profile "found", so it gets a card of its own after the two
    // managed ones.
    ProjectCard *discovered = page->cards()[2];
    EXPECT_TRUE(discovered->isDiscovered());
    EXPECT_TRUE(discovered->project().id().startsWith(QStringLiteral("discovered-profile:")));
    ASSERT_NE(discovered->discoveredBadge(), nullptr);
    EXPECT_EQ(discovered->discoveredBadge()->label(), QStringLiteral("Discovered"));
    EXPECT_EQ(discovered->discoveredBadge()->icon(), icons::radar);
    EXPECT_EQ(discovered->statusBadge()->label(), QStringLiteral("Ready"));
    EXPECT_EQ(discovered->detailIcons().last(), icons::radar);
    // A managed card has four rows and a discovered one three. Code that picks a row by position
    // has to allow for that, while last() works for both.
    EXPECT_EQ(discovered->detailTexts().size(), 3);
    EXPECT_EQ(discovered->button(Button::edit)->text(), QStringLiteral("Manage"));
    EXPECT_TRUE(discovered->button(Button::edit)->toolTip().contains(
        QStringLiteral("Adopt this discovered tunnel profile as a managed project.")));
    // Its Remove only takes the card off the page, and says so.
    EXPECT_TRUE(discovered->button(Button::remove)->isEnabled());
    EXPECT_TRUE(discovered->button(Button::remove)->toolTip().contains(
        QStringLiteral("Takes this card off the Projects page until its tunnel profile changes.")));
}

// The first half checks the rule itself, which needs no card, controller or page. The second half
// checks that a real card follows it.
TEST_F(ProjectsPageTest, ButtonLabelsAndTooltipsFollowEnabling) {
    const QString none;
    const struct {
        Button button;
        bool discovered;
        bool enabled;
        // Label and tooltip are text keys here, not translated texts, so this table does not
        // depend on the language. An empty tooltip key means no tooltip.
        QString label;
        QString tooltip;
        // Tells whether the project's own state holds the button. It matters for a disabled Start:
        // held by the project itself it explains that the project is running or busy, and held by
        // something else it gives no reason, since that one would be untrue. Rows that leave it
        // out get true.
        bool heldByOwnState = true;
    } cases[] = {
        {Button::edit, false, true, QStringLiteral("edit"), none},
        {Button::edit, false, false, QStringLiteral("edit"), QStringLiteral("stopBeforeEditing")},
        {Button::edit, true, true, QStringLiteral("manage"), QStringLiteral("adoptDiscoveredProject")},
        {Button::edit, true, false, QStringLiteral("manage"), QStringLiteral("adoptDiscoveredProject")},
        {Button::start, false, true, QStringLiteral("start"), none},
        {Button::start, true, false, QStringLiteral("start"), QStringLiteral("projectAlreadyRunningBusy")},
        // Held by another command or by a discovered profile gone from the
        // snapshot: the project is neither running nor changing state.
        {Button::start, true, false, QStringLiteral("start"), none, false},
        {Button::start, false, false, QStringLiteral("start"), none, false},
        {Button::stop, false, true, QStringLiteral("stop"), none},
        {Button::stop, false, false, QStringLiteral("stop"), QStringLiteral("projectAlreadyStopped")},
        {Button::restart, true, true, QStringLiteral("restart"), none},
        {Button::restart, false, false, QStringLiteral("restart"), QStringLiteral("restartStableOnly")},
        {Button::remove, false, true, QStringLiteral("remove"), none},
        {Button::remove, false, false, QStringLiteral("remove"), QStringLiteral("stopBeforeRemoving")},
        {Button::remove, true, false, QStringLiteral("remove"), QStringLiteral("discoveredRemoveDetail")},
        {Button::remove, true, true, QStringLiteral("remove"), QStringLiteral("discoveredRemoveDetail")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.label + (c.discovered ? " discovered" : " managed") + (c.enabled ? " enabled" : " disabled") +
                      (c.heldByOwnState ? "" : " held elsewhere"))
                         .toStdString());
        const ProjectCardButtonRule rule = ProjectCard::buttonRule(c.button, c.discovered, c.enabled, c.heldByOwnState);
        EXPECT_EQ(rule.labelKey, c.label);
        EXPECT_EQ(rule.tooltipKey, c.tooltip);
    }

    // On a card: each button is enabled exactly when the controller says so.
    const ProjectProfile project = test::makeProject(QStringLiteral("p"), QStringLiteral("p-mcp"));
    showSnapshot({project}, {});
    auto page = makePage();
    ProjectCard *card = page->card(QStringLiteral("p"));
    AppController &c = *fixture.controller;
    // The expected values come from the controller rather than being written out, so this part
    // checks that the card agrees with it and not which actions an idle project allows.
    const std::pair<Button, bool> enabling[] = {
        {Button::edit, c.canEditProject(project)},       {Button::start, c.canStartProject(project)},
        {Button::stop, c.canStopProject(project)},       {Button::restart, c.canRestartProject(project)},
        {Button::remove, c.canRemoveProject(project)},
    };
    for (const auto &[button, enabled] : enabling) {
        EXPECT_EQ(card->button(button)->isEnabled(), enabled) << static_cast<int>(button);
        // The last argument is left at its default. Only the presence of a tooltip is compared, as
        // the choice of text is settled by the table above.
        const QString key = ProjectCard::buttonRule(button, false, enabled).tooltipKey;
        EXPECT_EQ(card->button(button)->toolTip().isEmpty(), key.isEmpty()) << static_cast<int>(button);
    }
}

TEST_F(ProjectsPageTest, DisabledStartExplainsOnlyARealReason) {
    const QString busy = QStringLiteral("Project is already running or changing state.");
    const QString name = QStringLiteral("found");
    // Only enabled and whether the tooltip is empty are compared with the card. "gone" is the case
    // that differs: Start is off, yet there is no tooltip, because a project that left the
    // snapshot is not running.
    const struct {
        const char *what;
        std::optional<TunnelProfileState> listedAs; // none: the profile left the snapshot
        bool enabled;
        QString tooltip;
    } cases[] = {
        {"stopped", TunnelProfileState::stopped, true, QString()},
        {"running", TunnelProfileState::ready, false, busy},
        {"starting", TunnelProfileState::starting, false, busy},
        {"gone", std::nullopt, false, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case begins with the profile listed as stopped, so that the page makes a discovered
        // card. The state under test is put in afterwards.
        showSnapshot({}, {listedProfile(name, TunnelProfileState::stopped)});
        auto page = makePage();
        ASSERT_EQ(page->cards().size(), 1);
        ProjectCard *card = page->cards().first();
        const ProjectProfile project = card->project();
        // The card is given the project again over the new state, as the
        // page does before it drops a card.
        ManagerSnapshotData data;
        if (c.listedAs) {
            data.profiles = {listedProfile(name, *c.listedAs)};
        }
        // There is no notify() here on purpose. The page would answer it by dropping the card in
        // the "gone" case, and the card pointer would be left dangling.
        fixture.access().setSnapshot(ManagerSnapshot(data));
        // The second argument says that the project is a discovered one; the managed project
        // further down passes false.
        card->sync(project, true);
        AppActionButton *start = card->button(Button::start);
        EXPECT_EQ(start->isEnabled(), c.enabled);
        EXPECT_EQ(start->toolTip().contains(busy), !c.tooltip.isEmpty());
        EXPECT_EQ(start->toolTip().isEmpty(), c.tooltip.isEmpty());
    }

    // A stopped managed project, held by a command or its running processes.
    const ProjectProfile managed = test::makeProject(QStringLiteral("m"), QStringLiteral("M-mcp "));
    const QString key = QStringLiteral("m-mcp");
    const ProjectRuntime running = runtimeOf(ManagedProcessState::running, ManagedProcessState::running);
    const ProjectRuntime stopped = runtimeOf(ManagedProcessState::stopped, ManagedProcessState::stopped);
    // The lambdas in the table hold this object by reference, so it has to be declared before the
    // table and live as long as it does.
    AppControllerTestAccess access = fixture.access();
    // Four ways to keep Start off. An empty key is a command that does not belong to this project
    // and gives no tooltip. The same key as the project's profile, or its own running processes,
    // does give one, whether or not the command shows busy.
    const struct {
        const char *what;
        std::function<void()> hold;
        std::function<void()> release;
        bool tooltip;
    } held[] = {
        {"another command", [&] { access.beginBusy(QString(), true); }, [&] { access.endBusy(QString(), true); },
         false},
        {"its own start", [&] { access.beginBusy(key, false); }, [&] { access.endBusy(key, false); }, true},
        {"its own save", [&] { access.beginBusy(key, true); }, [&] { access.endBusy(key, true); }, true},
        {"its processes", [&] { access.setRuntime(managed.id(), running); },
         [&] { access.setRuntime(managed.id(), stopped); }, true},
    };
    showSnapshot({managed}, {});
    for (const auto &h : held) {
        SCOPED_TRACE(h.what);
        auto page = makePage();
        ProjectCard *card = page->card(QStringLiteral("m"));
        ASSERT_NE(card, nullptr);
        // The starting point must be an enabled Start, otherwise the disabled state below would
        // prove nothing. It also catches a hold that the round before did not release.
        ASSERT_TRUE(card->button(Button::start)->isEnabled());
        h.hold();
        // The card is told directly, since changing the controller does not notify anyone by
        // itself.
        card->sync(managed, false);
        AppActionButton *start = card->button(Button::start);
        EXPECT_FALSE(start->isEnabled());
        EXPECT_EQ(start->toolTip().contains(busy), h.tooltip);
        EXPECT_EQ(start->toolTip().isEmpty(), !h.tooltip);
        // The controller outlives the round, so the hold is taken back before the next page is
        // built.
        h.release();
    }
}

TEST_F(ProjectsPageTest, ButtonsWrapUnderTheDetailsBelowNineHundredPixels) {
    showSnapshot({test::makeProject(QStringLiteral("p"), QStringLiteral("p-mcp"))}, {});
    auto page = makePage();
    page->resize(700, 600);
    page->show();
    ProjectCard *card = page->card(QStringLiteral("p"));
    // The limit applies to the space inside the card, so the padding on both sides is added to the
    // widths. At 899 inner pixels the buttons go below the details, and at 900 they go beside
    // them.
    const int padding = 2 * ProjectCard::kPadding;
    // The card is sized by hand and asked at once, without serving the event loop, because a
    // layout pass of the page could set its width again.
    card->resize(899 + padding, 200);
    EXPECT_FALSE(card->buttonsBesideDetails());
    card->resize(900 + padding, 200);
    EXPECT_TRUE(card->buttonsBesideDetails());
    card->resize(640, 200);
    EXPECT_FALSE(card->buttonsBesideDetails());
}

TEST_F(ProjectsPageTest, ALongDetailLineWrapsInsteadOfBeingCutAndTheButtonsStayInLine) {
    const QString adopted = QStringLiteral(
        "Adopted existing Serena PID 41234 on 127.0.0.1:24282 and tunnel-client PID 41240 after the previous "
        "session; both answer their health checks");
    // The text is built from twelve copies of one sentence so that it overflows at both widths.
    // Each copy ends in a space, which is why the tooltip is later compared with the trimmed text.
    QString endless;
    for (int i = 0; i < 12; ++i) {
        endless += QStringLiteral("Tunnel not ready: tunnel-client exited with code 1: control plane refused. ");
    }
    // The path has no spaces, so a label that breaks only between words could not fit it into a
    // narrow column.
    const QString deepPath = QStringLiteral("/home/dev/work/clients/northwind/customer-portal-and-partner-integrations/"
                                            "staging/eu-region/services/checkout");
    showSnapshot({test::makeProject(QStringLiteral("long"), QStringLiteral("long-mcp"), {}, deepPath),
                  test::makeProject(QStringLiteral("cut"), QStringLiteral("cut-mcp")),
                  test::makeProject(QStringLiteral("short"), QStringLiteral("short-mcp"))},
                 {});
    fixture.access().setRuntime(QStringLiteral("long"), runtimeOf(ManagedProcessState::running,
                                                                  ManagedProcessState::running, adopted));
    fixture.access().setRuntime(QStringLiteral("cut"), runtimeOf(ManagedProcessState::failed,
                                                                 ManagedProcessState::stopped, endless));
    fixture.access().setRuntime(QStringLiteral("short"), runtimeOf(ManagedProcessState::stopped,
                                                                   ManagedProcessState::stopped, QStringLiteral("Stopped")));
    fixture.access().notify();
    auto page = makePage();
    // Side by side on a wide page (the list scrolls inside the page), one
    // above the other on a narrow one.
    for (const int width : {1100, 700}) {
        SCOPED_TRACE(width);
        page->resize(width, 900);
        page->show();
        test::pumpEvents();
        ProjectCard *card = page->card(QStringLiteral("long"));
        ProjectCard *cut = page->card(QStringLiteral("cut"));
        ProjectCard *plain = page->card(QStringLiteral("short"));
        ASSERT_TRUE(card && cut && plain);
        EXPECT_EQ(card->buttonsBesideDetails(), width == 1100);
        const QList<ElidedLabel *> views = card->detailViews();
        // All four rows are checked, so the long path in the first is held to the same rules as
        // the long message in the last.
        ASSERT_EQ(views.size(), 4);
        for (ElidedLabel *view : views) {
            SCOPED_TRACE(view->text().toStdString());
            // Nothing of the line is lost, and its view is as tall as its lines.
            EXPECT_FALSE(view->isElided());
            // Line breaks show up as newlines in the displayed text, and a space at a break may be
            // gone. Both sides are therefore compared without spaces, so that only lost characters
            // count. The text is copied first, since remove() changes the string it is called on.
            EXPECT_EQ(view->displayedText().remove(QLatin1Char('\n')).remove(QLatin1Char(' ')),
                      QString(view->text()).remove(QLatin1Char(' ')));
            EXPECT_GE(view->height(), view->heightForWidth(view->width()));
            // Brings the label's rectangle into the card's coordinates, where it can be compared
            // with the card's contents and the buttons.
            const QRect inCard(view->mapTo(card, QPoint()), view->size());
            EXPECT_TRUE(card->contentsRect().contains(inCard));
            if (card->buttonsBesideDetails()) {
                // Edit is the leftmost button to clear: a row must end before it starts, or text
                // would run underneath the buttons.
                EXPECT_LT(inCard.right(), card->button(Button::edit)->mapTo(card, QPoint()).x());
            }
        }
        // On the wide page the buttons take part of the width, and the adopted message must then
        // really wrap. Without this check the test could pass with a message that fits on one
        // line.
        EXPECT_GE(views.last()->lines(views.last()->width()).size(), width == 1100 ? 2 : 1);
        // A message beyond three lines ends in an ellipsis; the tooltip holds it whole.
        ElidedLabel *tooLong = cut->detailViews().last();
        EXPECT_TRUE(tooLong->isElided());
        EXPECT_EQ(tooLong->lines(tooLong->width()).size(), 3);
        EXPECT_TRUE(tooLong->displayedText().endsWith(QChar(0x2026)));
        EXPECT_TRUE(tooLong->toolTip().contains(endless.trimmed()));
        // Every card's buttons stand at the same place in it, however tall its details.
        if (card->buttonsBesideDetails()) {
            for (Button which : {Button::edit, Button::start, Button::stop, Button::restart, Button::remove}) {
                // Positions are taken relative to each button's own card, so cards at different
                // heights in the list can be compared. The short card is the reference for the
                // tall ones.
                EXPECT_EQ(card->button(which)->mapTo(card, QPoint()), plain->button(which)->mapTo(plain, QPoint()));
                EXPECT_EQ(cut->button(which)->mapTo(cut, QPoint()), plain->button(which)->mapTo(plain, QPoint()));
            }
        }
        // The extra lines have to make the card taller. A fixed card height would squeeze them or
        // cut them off.
        EXPECT_GT(card->height(), plain->height());
    }
}

TEST_F(ProjectsPageTest, RemoveRunsOnlyAfterTheConfirmation) {
    QWidget window;
    window.resize(1000, 700);
    const ProjectProfile project = test::makeProject(QStringLiteral("p"), QStringLiteral("p-mcp"));
    showSnapshot({project}, {});
    // The window owns this page, unlike those from makePage(), because the dialog needs an overlay
    // host around the page. Both go when the window leaves scope, before the fixture with the
    // controller does.
    auto *page = new ProjectsPage(fixture.controller.get(), &window);
    // The scope is set on the window rather than on the page, so that the dialog, which is shown
    // in the overlay host, is in English too.
    setLocalizationScope(&window, AppLanguage::english);
    window.show();
    OverlayHost *host = OverlayHost::of(page);

    // Each row closes the dialog in its own way: by a button found through its object name, or by
    // dismissing it from outside. The case that really removes comes last, so the others run while
    // the project is still there.
    const struct {
        const char *how;
        std::function<void(OverlayDialog *)> close;
        bool removes;
    } cases[] = {
        {"cancel", [](OverlayDialog *d) { d->findChild<AppActionButton *>(QStringLiteral("cancel"))->click(); }, false},
        {"dismissed", [host](OverlayDialog *) { host->dismissTop(); }, false},
        {"remove", [](OverlayDialog *d) { d->findChild<AppActionButton *>(QStringLiteral("remove"))->click(); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        // Read anew in each round, so that a message left by an earlier case is not taken for a
        // change.
        const QString before = fixture.controller->statusMessage();
        page->confirmRemove(project);
        test::pumpEvents();
        OverlayDialog *dialog = host->topDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->objectName(), QStringLiteral("removeProjectDialog"));
        const QList<QLabel *> labels = dialog->findChildren<QLabel *>();
        ASSERT_FALSE(labels.isEmpty());
        // The title is the first label in the dialog, and it has to name the project about to be
        // removed.
        EXPECT_EQ(labels.first()->text(), QStringLiteral("Remove p?"));
        c.close(dialog);
        test::pumpEvents();
        // Whatever the answer, no dialog may stay behind. A leftover one would be on top of the
        // host in the next round and be taken for the new one.
        EXPECT_EQ(host->depth(), 0);
        // The remove command reports through the status text.
        EXPECT_EQ(fixture.controller->statusMessage() != before, c.removes)
            << fixture.controller->statusMessage().toStdString();
    }
}

} // namespace
} // namespace vendrel
