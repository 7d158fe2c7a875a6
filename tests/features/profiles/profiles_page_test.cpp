/*
 * Drives a real profiles page over a test controller and a scripted console tail, and checks what
 * the page shows after each change. A test lists profiles, opens the page at a width that picks
 * the wide or the compact body, then changes the list, the busy state or the language and compares
 * texts, enabled buttons and widget pointers. Two counters carry much of the proof: the page
 * counts its rebuilds and the console panel its bootstraps, so a test can tell an update in place
 * from starting over. Console tests also let time pass with advance(), since text arrives in
 * steps.
 */
#include "features/profiles/profiles_page.h"

#include "ui_foundation/motion.h"
#include "features/profiles/compact_profile_card.h"
#include "features/profiles/profile_console_panel.h"
#include "features/profiles/profile_list_row.h"
#include "ui_foundation/localized_text.h"
#include "support/console_page_fixture.h"
#include "support/paint_count.h"
#include "widgets/app_action_button.h"
#include "widgets/console_log_view.h"
#include "widgets/console_streamer.h"
#include "widgets/console_tone_palette.h"
#include "widgets/elided_label.h"
#include "widgets/empty_panel.h"
#include "widgets/section_header.h"
#include "widgets/selectable_label.h"
#include "widgets/show_more_row.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>


using namespace vendrel;
using namespace vendrel::test;
using namespace std::chrono_literals;

namespace {

// Builds a profile whose path and tunnel id derive from its name, so profiles with different names
// differ in these as well. The change runs after the defaults are filled in and can overwrite any
// of them, for example to clear the health address.
TunnelProfile profile(const QString &name, TunnelProfileState state = TunnelProfileState::stopped,
                      std::function<void(TunnelProfileData &)> change = {}) {
    TunnelProfileData data;
    data.name = name;
    data.path = QStringLiteral("/profiles/") + name + QStringLiteral(".yaml");
    data.state = state;
    data.lastMessage = QStringLiteral("ok");
    data.healthAddress = QStringLiteral("127.0.0.1:18080");
    data.tunnelId = QStringLiteral("tunnel-") + name;
    if (change) {
        change(data);
    }
    return TunnelProfile(data);
}

class ProfilesPageTest : public ConsolePageTest {
protected:
    // The base class is set up first, since fx comes from it. The first flag is the one the
    // hidden-window test sets to false, so here the page starts out as a visible one.
    void SetUp() override {
        ConsolePageTest::SetUp();
        fx.controller->setUiMode(true, false, true);
    }
    // Hides the base class's list() and settles afterwards, so a test can read the page straight
    // after listing. It works before a page exists as well, and then provides the profiles that
    // the next open() starts from.
    void list(const QList<TunnelProfile> &profiles, std::optional<QString> discoveryMessage = std::nullopt) {
        ConsolePageTest::list(profiles, true, std::move(discoveryMessage));
        settle();
    }
    // The new page is built before the assignment destroys an old one, so tests that open several
    // pages call page.reset() first. That also keeps the next list() from updating a page whose
    // case is over.
    void open(int width = 1200) {
        page = std::make_unique<ProfilesPage>(fx.controller.get(), nullptr, tail.source());
        page->resize(width, 800);
        page->show();
        settle();
    }
    // Returns null when the layout has no such button, which the test of the two layouts relies on
    // for Open file. The compact flag has to match the body shown: the cards' buttons and the wide
    // detail's are asked for separately.
    AppActionButton *button(const QString &name, ProfileAction action, bool compact = false) {
        return page->actionButtons().button(name, action, compact);
    }
    // Profile commands are built in the controller: a stopped, idle
    // profile can be started.
    bool canStartAStoppedProfile() { return fx.controller->canStartProfile(profile(QStringLiteral("probe"))); }
    // The information fields' values in order: selectable text, or an
    // identifier's one cut line (its whole text).
    QStringList infoValues(bool visibleOnly = false) const {
        QStringList values;
        // Both kinds of value share one object name, so they are found as plain widgets and told
        // apart by cast. isVisibleTo() asks about hiding within the page only, whether or not the
        // page itself is on screen.
        for (QWidget *value : page->findChildren<QWidget *>(QStringLiteral("infoValue"))) {
            if (visibleOnly && !value->isVisibleTo(page.get())) {
                continue;
            }
            if (auto *label = qobject_cast<QLabel *>(value)) {
                values << label->text();
            } else if (auto *line = qobject_cast<ElidedLabel *>(value)) {
                values << line->text();
            }
        }
        return values;
    }

    // The list rows beside the detail, or the narrow body's cards.
    QList<QWidget *> shownEntries() const {
        // Held as plain widgets so that both layouts can be compared with the same code. The tests
        // compare the pointers: an equal list means the same widgets in the same order, not just
        // equal texts.
        QList<QWidget *> shown;
        if (page->isWide()) {
            for (QWidget *row : page->listRows()) {
                shown.append(row);
            }
        } else {
            for (QWidget *card : page->compactCards()) {
                shown.append(card);
            }
        }
        return shown;
    }

    std::unique_ptr<ProfilesPage> page;
};

} // namespace

TEST_F(ProfilesPageTest, OnlyAChangeOfWhatThePageShowsRebuildsIt) {
    const TunnelProfile base = profile(QStringLiteral("alpha"), TunnelProfileState::ready);
    const struct {
        const char *label;
        std::function<void(TunnelProfileData &)> change;
        bool rebuilds;
    } cases[] = {
        {"console text", [](TunnelProfileData &d) { d.consoleText = QStringLiteral("more"); }, false},
        {"project path", [](TunnelProfileData &d) { d.projectPath = QStringLiteral("/p"); }, false},
        {"state", [](TunnelProfileData &d) { d.state = TunnelProfileState::attention; }, true},
        {"presence", [](TunnelProfileData &d) { d.isAiActive = true; }, true},
        {"pid", [](TunnelProfileData &d) { d.pid = 42; }, true},
        {"busy flag", [](TunnelProfileData &d) { d.isBusy = true; }, true},
        {"last message", [](TunnelProfileData &d) { d.lastMessage = QStringLiteral("changed"); }, true},
        {"last AI activity", [](TunnelProfileData &d) { d.lastAiActivityAt = QDateTime::currentDateTime(); }, true},
        {"AI client", [](TunnelProfileData &d) { d.aiClientName = QStringLiteral("ChatGPT"); }, true},
        {"YAML", [](TunnelProfileData &d) { d.rawYaml = QStringLiteral("health: {}"); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from the unchanged profile and a new page, so a rebuild can be charged
        // to the single field changed.
        list({base});
        open();
        const int before = page->rebuilds();
        TunnelProfileData changed = base.data();
        c.change(changed);
        list({TunnelProfile(changed)});
        EXPECT_EQ(page->rebuilds() > before, c.rebuilds);
        page.reset();
    }

    // Token counts and busy keys are not shown either.
    list({base});
    open();
    const int before = page->rebuilds();
    // Copies the current snapshot and adds only a token count, so the profiles in it stay equal
    // and a rebuild could come only from the count.
    ManagerSnapshotData data = fx.controller->snapshot()->data();
    data.estimatedTokensByProfile.insert(QStringLiteral("alpha"), 1234);
    fx.access().setSnapshot(ManagerSnapshot(data));
    fx.access().notify();
    fx.access().beginBusy(QStringLiteral("alpha"), false);
    fx.access().notify();
    EXPECT_EQ(page->rebuilds(), before);
    fx.access().endBusy(QStringLiteral("alpha"), false);
}

TEST_F(ProfilesPageTest, ButtonsFollowABusyKeyWithoutARebuild) {
    // A stopped profile that is not busy can be started.
    ASSERT_TRUE(canStartAStoppedProfile());
    list({profile(QStringLiteral("alpha"))});
    open();
    const int before = page->rebuilds();
    ASSERT_TRUE(button(QStringLiteral("alpha"), ProfileAction::start)->isEnabled());
    // A name with false marks one profile busy, whereas the global flag in the next test is an
    // empty name with true. Only the button's enabled state may change: the rebuild count must
    // hold still while Start goes off and comes back on.
    fx.access().beginBusy(QStringLiteral("alpha"), false);
    fx.access().notify();
    EXPECT_EQ(page->rebuilds(), before);
    EXPECT_FALSE(button(QStringLiteral("alpha"), ProfileAction::start)->isEnabled())
        << "a busy profile's Start is never left enabled";
    fx.access().endBusy(QStringLiteral("alpha"), false);
    fx.access().notify();
    EXPECT_TRUE(button(QStringLiteral("alpha"), ProfileAction::start)->isEnabled());
}

TEST_F(ProfilesPageTest, TheGlobalBusyFlagDisablesTheProfileEditors) {
    list({profile(QStringLiteral("alpha"))});
    open();
    for (ProfileAction action : {ProfileAction::doctor, ProfileAction::editConfig, ProfileAction::editYaml}) {
        EXPECT_TRUE(button(QStringLiteral("alpha"), action)->isEnabled());
    }
    EXPECT_TRUE(page->findChild<AppActionButton *>(QStringLiteral("refreshProfiles"))->isEnabled());
    fx.access().beginBusy(QString(), true);
    fx.access().notify();
    for (ProfileAction action : {ProfileAction::doctor, ProfileAction::editConfig, ProfileAction::editYaml}) {
        EXPECT_FALSE(button(QStringLiteral("alpha"), action)->isEnabled());
    }
    EXPECT_TRUE(button(QStringLiteral("alpha"), ProfileAction::openFile)->isEnabled()) << "Open file stays enabled";
    EXPECT_FALSE(page->findChild<AppActionButton *>(QStringLiteral("refreshProfiles"))->isEnabled());
    EXPECT_FALSE(page->findChild<AppActionButton *>(QStringLiteral("newMcpProject"))->isEnabled());
    fx.access().endBusy(QString(), true);
}

TEST_F(ProfilesPageTest, SelectionFollowsTheExactNameAndFallsBackToTheFirst) {
    // Two names differ only in case, with the capital one first: a lookup ignoring case would stop
    // at "Alpha" when asked for "alpha".
    list({profile(QStringLiteral("Alpha")), profile(QStringLiteral("alpha")), profile(QStringLiteral("beta"))});
    open();
    EXPECT_EQ(*page->selectedProfileName(), QStringLiteral("Alpha")) << "the first is selected and stored";
    page->selectProfile(QStringLiteral("alpha"));
    EXPECT_EQ(page->consolePanel()->profile().name(), QStringLiteral("alpha")) << "names differing in case are distinct";

    list({profile(QStringLiteral("Alpha")), profile(QStringLiteral("beta"))});
    EXPECT_EQ(*page->selectedProfileName(), QStringLiteral("Alpha")) << "gone: the first is selected";
    EXPECT_EQ(page->consolePanel()->profile().name(), QStringLiteral("Alpha"));
}

TEST_F(ProfilesPageTest, NoProfilesShowTheDiscoveryErrorOrTheInstallHint) {
    const struct {
        std::optional<QString> message;
        QString detail;
    } cases[] = {
        {QStringLiteral("tunnel-client executable was not found."), QStringLiteral("tunnel-client executable was not found.")},
        {std::nullopt, QStringLiteral("Install or locate tunnel-client, then refresh profiles.")},
    };
    // With no profiles the discovery message takes the detail line when there is one, and the
    // install hint fills it otherwise; the title is the same in both cases. There is no console
    // panel at all, so code reaching for it must handle null.
    for (const auto &c : cases) {
        list({}, c.message);
        open();
        auto *panel = page->findChild<EmptyPanel *>(QStringLiteral("noProfilesPanel"));
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->titleLabel()->text(), QStringLiteral("No tunnel profiles detected"));
        EXPECT_EQ(panel->detailLabel()->text(), c.detail);
        EXPECT_EQ(page->consolePanel(), nullptr);
        page.reset();
    }
}

TEST_F(ProfilesPageTest, TheBodySwitchesLayoutsAt980Pixels) {
    list({profile(QStringLiteral("alpha"), TunnelProfileState::stopped,
                  [](TunnelProfileData &d) { d.healthAddress.clear(); })});
    // 979 is the widest compact page and 980 the narrowest wide one, so the two sizes pin the
    // limit from both sides. The health address was cleared above, which keeps the openUi button
    // disabled in both layouts.
    open(979);
    EXPECT_FALSE(page->isWide());
    EXPECT_NE(page->findChild<CompactProfileCard *>(), nullptr);
    EXPECT_EQ(page->consolePanel(), nullptr) << "no console in the compact layout";
    EXPECT_EQ(button(QStringLiteral("alpha"), ProfileAction::openFile, true), nullptr) << "no Open file either";
    EXPECT_EQ(button(QStringLiteral("alpha"), ProfileAction::editYaml, true)->text(), QStringLiteral("YAML"));
    EXPECT_FALSE(button(QStringLiteral("alpha"), ProfileAction::openUi, true)->isEnabled());
    // Stop is the telling choice: the profile is stopped, so in the wide layout this button is
    // disabled and gives its reason in a tooltip.
    EXPECT_TRUE(button(QStringLiteral("alpha"), ProfileAction::stop, true)->toolTip().isEmpty())
        << "compact buttons carry no tooltips";

    page->resize(980, 800);
    settle();
    EXPECT_TRUE(page->isWide());
    // Null, not merely hidden: the cards are gone from the page's children once the wide body has
    // settled.
    EXPECT_EQ(page->findChild<CompactProfileCard *>(), nullptr);
    ASSERT_NE(page->consolePanel(), nullptr);
    EXPECT_FALSE(button(QStringLiteral("alpha"), ProfileAction::openUi)->isEnabled()) << "no health address";
    EXPECT_TRUE(button(QStringLiteral("alpha"), ProfileAction::openFile)->isEnabled());
}

TEST_F(ProfilesPageTest, TheHeaderKeepsItsWrappedSubtitleClearOfTheBannerAtEveryWidth) {
    list({profile(QStringLiteral("alpha"), TunnelProfileState::ready),
          profile(QStringLiteral("beta"), TunnelProfileState::attention)});
    for (AppLanguage language : {AppLanguage::english, AppLanguage::thai, AppLanguage::chinese}) {
        for (const QSize size : {QSize(1240, 700), QSize(1000, 640), QSize(828, 500), QSize(700, 480), QSize(560, 480)}) {
            SCOPED_TRACE(AppLanguageInfo::code(language).toStdString() + " " + std::to_string(size.width()) + "x" +
                         std::to_string(size.height()));
            page = std::make_unique<ProfilesPage>(fx.controller.get(), nullptr, tail.source());
            setLocalizationScope(page.get(), language);
            // The scope has to be set before this event is sent, because the event is what makes
            // the page take its texts again; in the other order it would read the old language.
            QEvent change(QEvent::LanguageChange);
            QCoreApplication::sendEvent(page.get(), &change);
            page->resize(size);
            page->show();
            settle();
            auto *header = page->findChild<SectionHeader *>();
            ASSERT_NE(header, nullptr);
            QLabel *subtitle = header->subtitleLabel();
            ASSERT_TRUE(subtitle->isVisible());
            // A label lower than its height for this width would cut off its last wrapped line.
            // Narrow sizes add lines, so the needed height is asked for at the width the label
            // really has.
            EXPECT_GE(subtitle->height(), subtitle->heightForWidth(subtitle->width()));
            // QRect::bottom() is top + height - 1, one less than the edge. A header at y 20 with
            // height 60 has a bottom() of 79, while a subtitle that fills it ends at 80, hence the
            // + 1.
            EXPECT_LE(subtitle->mapTo(page.get(), QPoint(0, subtitle->height())).y(), header->geometry().bottom() + 1);
            // Relies on the banner being the second item of the page's own layout, so moving it
            // means changing this index. The comparison below takes both rectangles to be in the
            // page's coordinates.
            QWidget *banner = page->layout()->itemAt(1)->widget();
            ASSERT_NE(banner, nullptr);
            EXPECT_GT(banner->geometry().top(), header->geometry().bottom());
            page.reset();
        }
    }
}

TEST_F(ProfilesPageTest, ALongAttentionReasonWrapsInTheDetailAndTheCompactCard) {
    const QString reason = QStringLiteral(
        "readyz returned 503 oauth discovery failed: fetch protected resource metadata: dial tcp 127.0.0.1:34367: "
        "connect: connection refused");
    list({profile(QStringLiteral("alpha"), TunnelProfileState::attention,
                  [&](TunnelProfileData &d) { d.lastMessage = reason; })});
    // The wide detail beside the list, and the compact card of a narrow page.
    for (const int width : {1200, 700}) {
        SCOPED_TRACE(width);
        open(width);
        auto *line = page->findChild<ElidedLabel *>(QStringLiteral("presenceDetail"));
        ASSERT_NE(line, nullptr);
        ASSERT_TRUE(line->text().contains(reason));
        // The next checks belong together: nothing is cut, the text really takes two lines or
        // more, and the label is high enough for them. Without the line count, a width that fits
        // the reason on one line would prove nothing about wrapping.
        EXPECT_FALSE(line->isElided()) << line->displayedText().toStdString();
        EXPECT_GE(line->lines(line->width()).size(), 2);
        EXPECT_GE(line->height(), line->heightForWidth(line->width()));
        EXPECT_TRUE(line->toolTip().contains(QStringLiteral("connection refused")));
        page.reset();
    }
}

TEST_F(ProfilesPageTest, InformationFieldsShowADashForBlankValues) {
    list({profile(QStringLiteral("alpha"), TunnelProfileState::stopped, [](TunnelProfileData &d) {
        d.projectPath = QStringLiteral("   ");
    })});
    open();
    // Spaces alone count as blank, so the project path of three spaces shows a dash. The list is
    // compared whole, which fixes the order of the four fields as well as their values.
    EXPECT_EQ(infoValues(), (QStringList{"—", "127.0.0.1:18080", "tunnel-alpha", "—"}));

    list({profile(QStringLiteral("alpha"), TunnelProfileState::ready, [](TunnelProfileData &d) { d.pid = 4242; })});
    EXPECT_TRUE(infoValues(true).contains(QStringLiteral("4242")));
}

TEST_F(ProfilesPageTest, ATunnelIdTooLongForItsFieldIsCutInTheMiddleAndWholeInItsTooltip) {
    const QString longId = QStringLiteral("tunnel_6790a9cd2ef08191bd7f6e3b4c2c9a17");
    const QString shortId = QStringLiteral("tunnel_api");
    for (const QString &id : {longId, shortId}) {
        SCOPED_TRACE(id.toStdString());
        list({profile(QStringLiteral("alpha"), TunnelProfileState::ready, [&](TunnelProfileData &d) { d.tunnelId = id; })});
        open();
        ElidedLabel *shown = nullptr;
        // Finds the field by its whole id: text() keeps the full value even when the painted line
        // is cut, and displayedText() gives what is painted.
        for (auto *line : page->findChildren<ElidedLabel *>(QStringLiteral("infoValue"))) {
            if (line->text() == id) {
                shown = line;
            }
        }
        ASSERT_NE(shown, nullptr);
        EXPECT_TRUE(shown->toolTip().contains(id));
        const QString painted = shown->displayedText();
        // The painted text has to fit the room inside the label, measured in the label's own font,
        // so a line that runs past its field fails even if it contains an ellipsis.
        EXPECT_LE(shown->fontMetrics().horizontalAdvance(painted), shown->contentsRect().width());
        if (id == longId) {
            EXPECT_TRUE(shown->isElided());
            EXPECT_TRUE(painted.contains(QChar(0x2026)));
            // Both ends survive the cut: the prefix and the last two characters, here 17, remain,
            // and U+2026 stands between them. That rules out cutting at the end.
            EXPECT_TRUE(painted.startsWith(QStringLiteral("tunnel_")));
            EXPECT_TRUE(painted.endsWith(id.right(2)));
        } else {
            EXPECT_EQ(painted, id);
        }
        page.reset();
    }
}

TEST_F(ProfilesPageTest, DisabledStartStopAndRestartSayWhy) {
    const QString running = QStringLiteral("Tunnel is already running.");
    const QString useRestart =
        QStringLiteral("Start is unavailable while the profile is active, busy, or needs recovery. Use Restart for Attention.");
    const QString stopped = QStringLiteral("Tunnel is already stopped.");
    const QString restartRule = QStringLiteral("Restart is available for Ready or Attention profiles when they are not busy.");
    // Stopped allows only Start; Ready and Attention allow Stop and Restart. Start is refused in
    // both of these, but in different words, as Attention points the reader to Restart.
    const struct {
        const char *label;
        TunnelProfileState state;
        // Expected tooltips; none for an enabled button.
        std::optional<QString> start, stop, restart;
    } cases[] = {
        {"stopped", TunnelProfileState::stopped, std::nullopt, stopped, restartRule},
        {"ready", TunnelProfileState::ready, running, std::nullopt, std::nullopt},
        {"attention", TunnelProfileState::attention, useRestart, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        list({profile(QStringLiteral("alpha"), c.state)});
        open();
        // Ties two facts together: a disabled button must carry its reason, and an enabled one is
        // not asked for a tooltip. The reason is compared in its HTML-escaped form, as it would
        // stand in rich text, and by containment, so other text may surround it.
        const auto check = [&](ProfileAction action, const std::optional<QString> &tooltip) {
            AppActionButton *b = button(QStringLiteral("alpha"), action);
            if (tooltip) {
                EXPECT_FALSE(b->isEnabled());
                EXPECT_TRUE(b->toolTip().contains(tooltip->toHtmlEscaped())) << b->toolTip().toStdString();
            } else {
                EXPECT_TRUE(b->isEnabled());
            }
        };
        check(ProfileAction::start, c.start);
        check(ProfileAction::stop, c.stop);
        check(ProfileAction::restart, c.restart);
        page.reset();
    }
}

TEST_F(ProfilesPageTest, ListRowsCompactCardsAndTheDetailSpeakThePagesLanguage) {
    list({profile(QStringLiteral("alpha"), TunnelProfileState::ready, [](TunnelProfileData &d) {
        d.isAiConnected = true;
        d.isAiClientSeen = true; // its request 30 s ago
        d.aiClientName = QStringLiteral("ChatGPT");
        d.lastAiActivityAt = QDateTime::currentDateTime().addSecs(-30);
    })});
    for (const int width : {900, 1200}) {
        SCOPED_TRACE(width);
        open(width);
        ASSERT_EQ(page->isWide(), width > 980);
        setLocalizationScope(page.get(), AppLanguage::thai);
        page->selectProfile(QStringLiteral("alpha")); // rebuilds in the page's language
        settle();
        QStringList texts;
        for (const ElidedLabel *label : page->findChildren<ElidedLabel *>()) {
            if (label->isVisibleTo(page.get())) {
                texts << label->text();
            }
        }
        const QString shown = texts.join(QStringLiteral(" | "));
        // The expected text stops before the age of the activity, which depends on the clock. The
        // search for the English word then catches a label that missed the change of language.
        EXPECT_TRUE(shown.contains(QStringLiteral("ChatGPT เชื่อมต่อแล้ว · กิจกรรมล่าสุด "))) << shown.toStdString();
        EXPECT_FALSE(shown.contains(QStringLiteral("connected"), Qt::CaseInsensitive)) << shown.toStdString();
        if (page->isWide()) {
            EXPECT_TRUE(texts.contains(QStringLiteral("เชื่อมต่อแล้ว"))) << "the list row's presence label: " << shown.toStdString();
        }
        page.reset();
    }
}

TEST_F(ProfilesPageTest, ALanguageSwitchRebuildsThePageInItsNewLanguage) {
    list({profile(QStringLiteral("alpha")), profile(QStringLiteral("beta"))});
    open();
    // The second profile matters here: the page falls back to the first when it loses its
    // selection, so with alpha selected a lost selection would go unnoticed.
    page->selectProfile(QStringLiteral("beta"));
    setLocalizationScope(page.get(), AppLanguage::thai);
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(page.get(), &change);
    settle();
    auto *refresh = page->findChild<AppActionButton *>(QStringLiteral("refreshProfiles"));
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(refresh->text(), QStringLiteral("รีเฟรชโปรไฟล์"));
    EXPECT_EQ(page->selectedProfileName(), std::optional<QString>(QStringLiteral("beta")));
    EXPECT_TRUE(page->isWide());
    ASSERT_NE(page->consolePanel(), nullptr);
    EXPECT_EQ(page->consolePanel()->profile().name(), QStringLiteral("beta"));
    AppActionButton *doctor = button(QStringLiteral("beta"), ProfileAction::doctor);
    ASSERT_NE(doctor, nullptr);
    EXPECT_EQ(doctor->text(), QStringLiteral("ตรวจวินิจฉัย"));
}

TEST_F(ProfilesPageTest, ChangesUpdateTheViewsInPlaceAndOnlyNewProfilesAddRowsOrCards) {
    const QString alpha = QStringLiteral("alpha");
    const QString beta = QStringLiteral("beta");
    const QString gamma = QStringLiteral("gamma");
    for (const int width : {1200, 900}) {
        SCOPED_TRACE(width);
        list({profile(alpha, TunnelProfileState::ready), profile(beta)});
        open(width);
        const auto views = [&] { return shownEntries(); };
        const QList<QWidget *> rows = views();
        ASSERT_EQ(rows.size(), 2);
        AppActionButton *start = button(alpha, ProfileAction::start, !page->isWide());
        ASSERT_NE(start, nullptr);
        EXPECT_FALSE(start->isEnabled()) << "alpha is running";
        ProfileConsolePanel *panel = page->consolePanel();
        const int bootstraps = panel != nullptr ? panel->bootstraps() : 0;
        // A QPointer turns null when its widget is destroyed, which a plain pointer would not
        // reveal. Every widget below the page is recorded, so a single replaced label is enough to
        // fail.
        QList<QPointer<QWidget>> before;
        for (QWidget *widget : page->findChildren<QWidget *>()) {
            before.append(widget);
        }

        // Other states, a tunnel id and an AI client: the same views show them.
        const int rebuilds = page->rebuilds();
        // The two profiles swap states and alpha gets a new tunnel id while the names stay, so the
        // same two entries have to show different contents.
        list({profile(alpha, TunnelProfileState::stopped,
                      [](TunnelProfileData &d) { d.tunnelId = QStringLiteral("tunnel-renamed"); }),
              profile(beta, TunnelProfileState::ready, [](TunnelProfileData &d) {
                  d.isAiConnected = true;
                  d.isAiClientSeen = true;
                  d.aiClientName = QStringLiteral("ChatGPT");
              })});
        // Widgets dropped with deleteLater() stay alive until their deferred delete is handled.
        // Handling those events here makes such a widget show up as a null pointer below instead
        // of passing for kept.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_GT(page->rebuilds(), rebuilds);
        for (const QPointer<QWidget> &widget : before) {
            EXPECT_FALSE(widget.isNull()) << "a view was made again";
        }
        EXPECT_EQ(page->findChildren<QWidget *>().size(), before.size());
        EXPECT_EQ(views(), rows);
        EXPECT_EQ(button(alpha, ProfileAction::start, !page->isWide()), start);
        EXPECT_TRUE(start->isEnabled()) << "alpha is stopped now";
        QStringList texts;
        for (const ElidedLabel *label : page->findChildren<ElidedLabel *>()) {
            texts << label->text();
        }
        // beta's row says Connected; its card, who is.
        EXPECT_TRUE(texts.contains(page->isWide() ? QStringLiteral("Connected") : QStringLiteral("ChatGPT connected")))
            << texts.join(QStringLiteral("|")).toStdString();
        if (page->isWide()) {
            EXPECT_EQ(page->consolePanel(), panel) << "the open console is kept";
            EXPECT_EQ(panel->bootstraps(), bootstraps);
            const QStringList values = infoValues();
            EXPECT_TRUE(values.contains(QStringLiteral("tunnel-renamed"))) << values.join(QStringLiteral("|")).toStdString();
        }

        // A profile more adds its row alone; a profile less removes its own.
        list({profile(alpha), profile(beta), profile(gamma)});
        const QList<QWidget *> three = views();
        ASSERT_EQ(three.size(), 3);
        EXPECT_EQ(three.mid(0, 2), rows);
        EXPECT_TRUE(three[2]->isVisibleTo(page.get()));
        // Removing the first profile leaves the other two widgets as they were, so an entry
        // belongs to its profile's name; filling entries by position would have dropped the last
        // one instead.
        list({profile(beta), profile(gamma)});
        EXPECT_EQ(views(), three.mid(1));
        if (page->isWide()) {
            // alpha is gone: the detail follows the first profile with its
            // own buttons.
            EXPECT_EQ(*page->selectedProfileName(), beta);
            // The detail works the other way: its buttons are handed to the profile now selected,
            // so the pointer that was alpha's Start is found again under beta.
            EXPECT_EQ(button(beta, ProfileAction::start), start);
            EXPECT_EQ(page->consolePanel(), panel);
            EXPECT_EQ(panel->profile().name(), beta);
        }
        page.reset();
    }
}

// ------------------------------------------------------------ console panel

class ProfileConsolePanelTest : public ProfilesPageTest {};

TEST_F(ProfileConsolePanelTest, TheConsoleFollowsAThemeSwitchLive) {
    list({profile(QStringLiteral("alpha"), TunnelProfileState::ready,
                  [](TunnelProfileData &d) { d.consoleText = QStringLiteral("tunnel up\n"); })});
    open();
    ProfileConsolePanel *panel = page->consolePanel();
    ASSERT_NE(panel, nullptr);
    const int bootstraps = panel->bootstraps();
    ThemeSwitch theme;
    for (const ThemeBrightness brightness : {ThemeBrightness::dark, ThemeBrightness::light}) {
        SCOPED_TRACE(brightness == ThemeBrightness::dark ? "dark" : "light");
        theme.to(brightness);
        settle();
        const AppTheme &expected = AppTheme::forBrightness(brightness);
        EXPECT_EQ(panel->consoleBackground(), consoleBackgroundFor(expected));
        // What is drawn: the console's margin, left of its text.
        const QImage drawn = panel->consoleView()->viewport()->grab().toImage();
        // Column 3 at half height lies in the left margin, where there are no letters to hit, so
        // the pixel is the background alone. Reading the grabbed picture checks the painting
        // itself, which the values the panel reports could not prove.
        EXPECT_EQ(drawn.pixelColor(3, drawn.height() / 2), consoleBackgroundFor(expected));
        EXPECT_TRUE(panel->consoleView()->tonePalette() == consoleTonePaletteFor(expected));
        EXPECT_EQ(panel->consoleText(), QStringLiteral("tunnel up\n")) << "the text stays";
    }
    EXPECT_EQ(page->consolePanel(), panel);
    EXPECT_EQ(panel->bootstraps(), bootstraps) << "nothing was rebuilt for it";
}

TEST_F(ProfileConsolePanelTest, SelectingAnotherProfileStartsThePanelOverARefreshedCopyDoesNot) {
    list({profile(QStringLiteral("alpha"), TunnelProfileState::ready,
                  [](TunnelProfileData &d) { d.consoleText = QStringLiteral("alpha console\n"); }),
          profile(QStringLiteral("beta"), TunnelProfileState::ready,
                  [](TunnelProfileData &d) { d.consoleText = QStringLiteral("beta console\n"); })});
    open();
    ProfileConsolePanel *panel = page->consolePanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->consoleText(), QStringLiteral("alpha console\n"));
    const int bootstraps = panel->bootstraps();

    list({profile(QStringLiteral("alpha"), TunnelProfileState::attention,
                  [](TunnelProfileData &d) { d.consoleText = QStringLiteral("alpha console\n"); }),
          profile(QStringLiteral("beta"))});
    EXPECT_EQ(page->consolePanel(), panel) << "the same panel is reused";
    EXPECT_EQ(panel->bootstraps(), bootstraps) << "a refreshed copy of the same name";

    page->selectProfile(QStringLiteral("beta"));
    EXPECT_EQ(page->consolePanel(), panel);
    EXPECT_EQ(panel->bootstraps(), bootstraps + 1);
    EXPECT_EQ(tail.primed, (QStringList{"alpha", "beta"})) << "primed anew";
}

TEST_F(ProfileConsolePanelTest, AnUnprimedPanelStreamsSmallDifferencesAndStartsOverOnLargeOnes) {
    const auto withConsole = [](const QString &text) {
        return profile(QStringLiteral("alpha"), TunnelProfileState::ready,
                       [text](TunnelProfileData &d) { d.consoleText = text; });
    };
    list({withConsole(QStringLiteral("start\n"))});
    open();
    ProfileConsolePanel *panel = page->consolePanel();
    advance(600ms);
    EXPECT_FALSE(panel->tailPrimed());
    EXPECT_EQ(tail.polls, 0) << "a refused prime never polls";
    EXPECT_EQ(tail.primed.size(), 1) << "and is not retried";

    list({withConsole(QStringLiteral("start\nsmall step\n"))});
    advance(600ms);
    EXPECT_EQ(panel->consoleText(), QStringLiteral("start\nsmall step\n"));

    const int bootstraps = panel->bootstraps();
    // The limit on line feeds is tested from both sides, 35 against 36, and the one on length from
    // above: 6,001 characters without a line feed start over by their size alone.
    const struct {
        const char *label;
        QString added;
        bool startsOver;
    } cases[] = {
        {"35 line feeds", QString(QStringLiteral("x\n")).repeated(35), false},
        {"36 line feeds", QString(QStringLiteral("y\n")).repeated(36), true},
        {"6,001 characters", QString(6001, QLatin1Char('z')), true},
    };
    QString console = QStringLiteral("start\nsmall step\n");
    int expected = bootstraps;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        console += c.added;
        list({withConsole(console)});
        expected += c.startsOver ? 1 : 0;
        EXPECT_EQ(panel->bootstraps(), expected);
        // Only a start-over shows the new text at once. Streamed text arrives in steps as time
        // passes, so after the 35 lines the view is not compared.
        if (c.startsOver) {
            EXPECT_EQ(panel->consoleText(), console) << "rebuilt from the whole console";
        }
        advance(50ms);
    }
    EXPECT_EQ(tail.primed.size(), 3) << "each start-over primes again";
}

TEST_F(ProfileConsolePanelTest, TheFirstSerenaChunkReplacesTheViewThenChunksStream) {
    // The prime is accepted and three answers are queued for the polls. The empty one is a poll
    // that finds nothing new, and it must neither clear the view nor keep the next chunk from
    // arriving.
    tail.primeAnswers = {true};
    tail.chunks = {QStringLiteral("serena recent history\n"), QString(), QStringLiteral("next call ")};
    list({profile(QStringLiteral("alpha"), TunnelProfileState::ready,
                  [](TunnelProfileData &d) { d.consoleText = QStringLiteral("tunnel\n"); })});
    open();
    ProfileConsolePanel *panel = page->consolePanel();
    EXPECT_TRUE(panel->tailPrimed());
    // The profile's own "tunnel" line is gone: the tail's history replaces the view instead of
    // being added to it.
    EXPECT_EQ(panel->consoleText(), QStringLiteral("serena recent history\n"));
    EXPECT_EQ(panel->statusText(), QStringLiteral("LIVE · synced with selected profile"));

    // While primed, tunnel events are only noted.
    list({profile(QStringLiteral("alpha"), TunnelProfileState::ready,
                  [](TunnelProfileData &d) { d.consoleText = QStringLiteral("tunnel\nmore\n"); })});
    advance(500ms);
    EXPECT_EQ(panel->statusText(), QStringLiteral("STREAMING · alpha"));
    advance(300ms);
    // The profile's added "more" does not reach the view; with a primed tail the text comes from
    // the chunks alone.
    EXPECT_EQ(panel->consoleText(), QStringLiteral("serena recent history\nnext call "));
    EXPECT_EQ(panel->statusText(), QStringLiteral("LIVE · synced with selected profile"));
}

TEST_F(ProfileConsolePanelTest, WithALiveTextTheProfilesOwnConsoleTextStreamsNothing) {
    // The buffer is set before the page opens, so from the start it is the source the panel
    // watches for new text, while the first view still comes from the profile's own console text.
    fx.access().setConsoleBuffer(QStringLiteral("alpha"), QStringLiteral("live\n"));
    list({profile(QStringLiteral("alpha"), TunnelProfileState::ready,
                  [](TunnelProfileData &d) { d.consoleText = QStringLiteral("file\n"); })});
    open();
    ProfileConsolePanel *panel = page->consolePanel();
    list({profile(QStringLiteral("alpha"), TunnelProfileState::ready,
                  [](TunnelProfileData &d) { d.consoleText = QStringLiteral("file\nchanged\n"); })});
    advance(500ms);
    EXPECT_EQ(panel->consoleText(), QStringLiteral("file\n"));

    // The new buffer begins with the old one, so only the rest counts: "live two" is appended to
    // the "file" line already shown. The buffer's first line, "live", is not shown, as it was
    // there before the panel opened.
    fx.access().setConsoleBuffer(QStringLiteral("alpha"), QStringLiteral("live\nlive two\n"));
    fx.access().notify();
    advance(600ms);
    EXPECT_EQ(panel->consoleText(), QStringLiteral("file\nlive two\n"));

    const int bootstraps = panel->bootstraps();
    fx.access().setConsoleBuffer(QStringLiteral("alpha"), QStringLiteral("replaced\n"));
    fx.access().notify();
    EXPECT_EQ(panel->bootstraps(), bootstraps + 1) << "a live text that no longer extends starts over";
}

TEST_F(ProfileConsolePanelTest, FollowLiveAppearsWhenScrolledUpAndClearShowsOnlyNewText) {
    QString lines;
    // 400 lines are far more than an 800 pixel page can hold, so the scroll bar has room for the
    // 200 steps taken below.
    for (int i = 0; i < 400; ++i) {
        lines += QStringLiteral("line %1\n").arg(i);
    }
    list({profile(QStringLiteral("alpha"), TunnelProfileState::ready,
                  [lines](TunnelProfileData &d) { d.consoleText = lines; })});
    open();
    ProfileConsolePanel *panel = page->consolePanel();
    settle();
    EXPECT_FALSE(panel->followLiveButton()->isVisible());
    QScrollBar *bar = panel->consoleView()->verticalScrollBar();
    // Moving the bar away from its end is what a reader does by scrolling up. The button shows
    // while the view is off the end, and a click on it brings the bar back to its maximum.
    bar->setValue(bar->maximum() - 200);
    settle();
    EXPECT_TRUE(panel->followLiveButton()->isVisible());
    QTest::mouseClick(panel->followLiveButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(panel->followLiveButton()->isVisible());
    EXPECT_EQ(bar->value(), bar->maximum());

    QTest::mouseClick(panel->clearButton(), Qt::LeftButton);
    EXPECT_EQ(panel->consoleText(), QString());
    EXPECT_TRUE(panel->waitingShown());
    // The profile still carries all 400 lines. Clear empties the view but not the panel's record
    // of what it has already taken, so only the text beyond them is new.
    list({profile(QStringLiteral("alpha"), TunnelProfileState::ready,
                  [lines](TunnelProfileData &d) { d.consoleText = lines + QStringLiteral("fresh "); })});
    advance(600ms);
    EXPECT_EQ(panel->consoleText(), QStringLiteral("fresh "));
}

TEST_F(ProfileConsolePanelTest, AHiddenWindowStopsPollsAndDropsQueuedWords) {
    tail.primeAnswers = {true};
    tail.chunks = {QStringLiteral("history\n")};
    list({profile(QStringLiteral("alpha"), TunnelProfileState::ready)});
    open();
    ProfileConsolePanel *panel = page->consolePanel();
    ASSERT_TRUE(panel->tailPrimed());
    const int polls = tail.polls;
    // 300 words of five characters, counting the space, are 1,500 characters: enough to keep the
    // streamer busy until the window is hidden.
    tail.chunks = {QString(QStringLiteral("word ")).repeated(300)};
    advance(260ms);
    ASSERT_TRUE(panel->streamer()->isStreaming());
    fx.controller->setUiMode(false, false, true);
    advance(2s, 50ms);
    // The one extra poll is the one that fetched the words, before hiding; the two seconds after
    // it add none. The words still queued are dropped, which leaves the view with the history
    // alone.
    EXPECT_EQ(tail.polls, polls + 1) << "no polls while hidden";
    EXPECT_FALSE(panel->streamer()->isStreaming());
    EXPECT_EQ(panel->consoleText(), QStringLiteral("history\n"));
}

// A long list is shown a page at a time, in both layouts: only the first
// profiles get a row or a card, a note says how many are shown, and Show
// more makes the next ones alone. A change of a profile not shown touches
// nothing; a change of a shown one updates its row in place.
// Show more grows the list (rows beside the detail, or cards on a narrow
// body) a slice a turn of the event loop until it holds the next page, in
// the profiles' order, and draws none of the entries shown before again.
TEST_F(ProfilesPageTest, ShowMoreGrowsTheListASliceATurnAndDrawsNoEntryShownAgain) {
    const int perPage = ProfilesPage::kProfilesPerPage;
    QList<TunnelProfile> profiles;
    QStringList names;
    // A third page still to show keeps Show more (and the focus) where it is.
    for (int i = 0; i < 3 * perPage; ++i) {
        // Three digits with leading zeros, such as p007, keep the names in the same order whether
        // sorted as text or by number. The first two pages of names are what the list must show
        // after one click.
        profiles << profile(QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0')));
        if (i < 2 * perPage) {
            names << profiles.last().name();
        }
    }
    for (const int width : {1200, 900}) {
        SCOPED_TRACE(width);
        list(profiles);
        open(width);
        ASSERT_TRUE(waitUntil([&] { return shownEntries().size() == perPage; }));
        settle();
        const QList<QWidget *> before = shownEntries();
        // The pointer comes to the button and the focus with it first: what
        // they leave is drawn again.
        QTest::mouseMove(page->moreRow()->button());
        page->moreRow()->button()->setFocus();
        settle();
        std::vector<std::unique_ptr<test::PaintCount>> paints;
        for (QWidget *entry : before) {
            paints.push_back(std::make_unique<test::PaintCount>(entry));
        }

        QTest::mouseClick(page->moreRow()->button(), Qt::LeftButton);
        int turns = 0;
        while (shownEntries().size() < 2 * perPage && turns < 10 * perPage) {
            const qsizetype made = shownEntries().size();
            QCoreApplication::processEvents();
            // Counts only the turns in which entries were added, not the ones spent on other
            // events.
            turns += shownEntries().size() > made ? 1 : 0;
        }
        // One less than the number of slices in a page, which allows for a slice made during the
        // click itself, before the counting. If a slice held 10, a page of 50 would need at least
        // 4 turns.
        EXPECT_GE(turns, perPage / ProfilesPage::kProfilesPerSlice - 1) << "slices over several turns";
        settle();
        QStringList shown;
        for (QWidget *entry : shownEntries()) {
            shown << (page->isWide() ? static_cast<ProfileListRow *>(entry)->profileName()
                                     : static_cast<CompactProfileCard *>(entry)->profileName());
        }
        EXPECT_EQ(shown, names);
        EXPECT_EQ(shownEntries().mid(0, perPage), before);
        int repainted = 0;
        for (const auto &count : paints) {
            repainted += count->count;
        }
        EXPECT_EQ(repainted, 0);
        page.reset();
    }
}

TEST_F(ProfilesPageTest, ALongListIsShownAPageAtATimeAndShowMoreMakesOnlyTheEntriesItAdds) {
    const int perPage = ProfilesPage::kProfilesPerPage;
    // Two full pages and a rest of seven: 107 with 50 to a page, so the second click has fewer
    // profiles left than a page holds and the button must say so.
    const int count = 2 * perPage + 7;
    const auto listOf = [&](int changed) {
        QList<TunnelProfile> profiles;
        for (int i = 0; i < count; ++i) {
            profiles << profile(QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0')),
                                i == changed ? TunnelProfileState::ready : TunnelProfileState::stopped);
        }
        return profiles;
    };
    for (const int width : {1200, 900}) {
        SCOPED_TRACE(width);
        list(listOf(-1));
        open(width);
        const auto views = [&] { return shownEntries(); };
        // Counts the rows or cards that exist under the page, hidden ones included, so an entry
        // made early and merely hidden would be noticed.
        const auto alive = [&] {
            return page->isWide() ? page->findChildren<ProfileListRow *>().size()
                                  : page->findChildren<CompactProfileCard *>().size();
        };
        // Made a slice at a time.
        ASSERT_TRUE(waitUntil([&] { return views().size() == perPage; }));
        settle();
        EXPECT_EQ(alive(), perPage);
        ASSERT_TRUE(page->moreRow()->isVisible());
        EXPECT_EQ(page->moreRow()->note()->text(), QStringLiteral("Showing 50 of 107 profiles."));
        EXPECT_EQ(page->moreRow()->button()->text(), QStringLiteral("Show 50 more"));

        // A profile past the page changes: the page is not rebuilt.
        int rebuilds = page->rebuilds();
        // The last of the 107 profiles is outside the first 50, so the page shows the same as
        // before and has no reason to rebuild.
        list(listOf(count - 1));
        EXPECT_EQ(page->rebuilds(), rebuilds);
        // One shown changes: its row is updated in place, no view is made.
        const QList<QWidget *> first = views();
        const qsizetype widgets = page->findChildren<QWidget *>().size();
        list(listOf(3));
        EXPECT_GT(page->rebuilds(), rebuilds);
        EXPECT_EQ(views(), first);
        EXPECT_EQ(page->findChildren<QWidget *>().size(), widgets);

        QTest::mouseClick(page->moreRow()->button(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return views().size() == 2 * perPage; }));
        EXPECT_EQ(views().mid(0, perPage), first) << "the entries shown before are kept";
        EXPECT_EQ(alive(), 2 * perPage);
        EXPECT_EQ(page->moreRow()->note()->text(), QStringLiteral("Showing 100 of 107 profiles."));
        EXPECT_EQ(page->moreRow()->button()->text(), QStringLiteral("Show 7 more"));
        QTest::mouseClick(page->moreRow()->button(), Qt::LeftButton);
        EXPECT_TRUE(waitUntil([&] { return views().size() == count; }));
        EXPECT_FALSE(page->moreRow()->isVisible());
        page.reset();
    }
}
