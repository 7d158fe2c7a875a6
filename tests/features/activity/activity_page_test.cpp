/*
 * Runs an ActivityPage on the fixture's controller with a scripted Serena log, the tail, and
 * checks which profile, tabs and console text it shows. A test lists its profiles, sets the tail's
 * answers and chunks, opens the page and then lets time pass so that polls and streaming can run.
 * Two sources compete for the console: the tunnel's own text from the profiles, and the tail once
 * a prime has succeeded. Many checks therefore depend on exact times: a poll every 250 ms, a new
 * prime 5 s after a failed one, and the return to tunnel text after 12 s of silence.
 */
#include "features/activity/activity_page.h"

#include "ui_foundation/app_localizations.h"
#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "features/activity/activity_profile_tab.h"
#include "support/console_page_fixture.h"
#include "support/paint_count.h"
#include "widgets/app_action_button.h"
#include "widgets/console_log_view.h"
#include "widgets/console_streamer.h"
#include "widgets/console_tone_palette.h"
#include "widgets/elided_label.h"
#include "widgets/material_icons.h"
#include "widgets/profile_last_activity_inline.h"
#include "widgets/section_header.h"

#include <QCoreApplication>
#include <QFile>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>


using namespace vendrel;
using namespace vendrel::test;
using namespace std::chrono_literals;

namespace {

// The default state is what gives a tab the status line "Ready", which the streaming tests compare
// against.
TunnelProfile profile(const QString &name, const QString &console = {},
                      TunnelProfileState state = TunnelProfileState::ready) {
    TunnelProfileData data;
    data.name = name;
    data.state = state;
    data.consoleText = console;
    data.lastMessage = QStringLiteral("ok");
    return TunnelProfile(data);
}

class ActivityPageTest : public ConsolePageTest {
protected:
    void SetUp() override {
        ConsolePageTest::SetUp();
        // The first argument is the one that lets the page poll: the test that hides the window
        // passes false there.
        fx.controller->setUiMode(true, true, false);
    }

    void open() {
        // The tail's source is passed in so that a test decides what each prime and poll answers.
        // The page starts from the profiles listed at this moment, so list() comes first.
        page = std::make_unique<ActivityPage>(fx.controller.get(), nullptr, tail.source());
        page->resize(1100, 760);
        page->show();
        settle();
    }
    // Asks a service object of its own instead of the page, so it shows what was stored and not
    // what the page holds in memory.
    std::optional<QString> remembered() const {
        return ActivityPreferenceService().loadLastProfileNameSync();
    }
    void remember(const QString &name) {
        fx.run(ActivityPreferenceService().saveLastProfileName(name));
    }

    // As a member of the derived class it is destroyed before the base fixture's members, among
    // them the controller and the tail it was given.
    std::unique_ptr<ActivityPage> page;
};

} // namespace

TEST_F(ActivityPageTest, OpeningShowsTheRememberedProfileOrTheFirstAndWritesItsName) {
    const struct {
        const char *label;
        std::optional<QString> stored;
        QString shown;
    } cases[] = {
        {"remembered and listed", QStringLiteral("beta"), QStringLiteral("beta")},
        {"remembered but gone", QStringLiteral("gone"), QStringLiteral("Alpha")},
        {"nothing remembered", std::nullopt, QStringLiteral("Alpha")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The opening in the previous case stored a name here. Left in place, it would turn
        // "nothing remembered" into a remembered profile.
        QFile::remove(fx.appData.dataRoot() + QStringLiteral("/activity-view.json"));
        if (c.stored) {
            remember(*c.stored);
        }
        list({profile(QStringLiteral("gamma")), profile(QStringLiteral("beta")), profile(QStringLiteral("Alpha"))});
        // Sorted by lower-cased name whatever the listing order.
        list(ActivityPage::listedProfiles(fx.controller->snapshot()), false);
        open();
        ASSERT_TRUE(page->selectedProfileName());
        EXPECT_EQ(*page->selectedProfileName(), c.shown);
        EXPECT_EQ(page->tabNames(), (QStringList{"Alpha", "beta", "gamma"}));
        // Gives the page time to store the name before it is read back.
        advance(20ms);
        EXPECT_EQ(remembered(), c.shown) << "the opening writes the name it shows";
        EXPECT_TRUE(page->tabFor(c.shown)->isSelected());
        // Ends this page before the next case changes the file and the listing. open() alone would
        // build the new page while the old one still lived.
        page.reset();
    }
}

TEST_F(ActivityPageTest, TappingAnotherTabSelectsAndRemembersItTheShownTabDoesNothing) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("alpha says hi\n")),
          profile(QStringLiteral("beta"), QStringLiteral("beta says hi\n"))});
    open();
    advance(20ms);
    // The number grows when the tail is restarted, so an equal value after a click shows that
    // nothing was restarted.
    const quint64 generation = page->tailGeneration();
    EXPECT_EQ(page->consoleText(), QStringLiteral("alpha says hi\n"));

    QTest::mouseClick(page->tabFor(QStringLiteral("alpha")), Qt::LeftButton);
    EXPECT_EQ(page->tailGeneration(), generation) << "tapping the shown tab restarts nothing";

    QTest::mouseClick(page->tabFor(QStringLiteral("beta")), Qt::LeftButton);
    advance(20ms);
    EXPECT_EQ(*page->selectedProfileName(), QStringLiteral("beta"));
    EXPECT_GT(page->tailGeneration(), generation);
    EXPECT_EQ(page->consoleText(), QStringLiteral("beta says hi\n"));
    EXPECT_EQ(remembered(), QStringLiteral("beta"));
    EXPECT_TRUE(page->tabFor(QStringLiteral("beta"))->isSelected());
    EXPECT_FALSE(page->tabFor(QStringLiteral("alpha"))->isSelected());
}

// Names are trimmed before they are compared: " dup" and "dup " both become "dup" and the later
// entry replaces the earlier one. The name made of blanks trims to nothing and is left out, so
// three profiles give one.
TEST_F(ActivityPageTest, NamesDifferingOnlyByBlanksGiveOneTabTheLaterOne) {
    list({profile(QStringLiteral(" dup"), QStringLiteral("first\n")), profile(QStringLiteral("dup "), QStringLiteral("second\n")),
          profile(QStringLiteral("   "))});
    const QList<TunnelProfile> profiles = ActivityPage::listedProfiles(fx.controller->snapshot());
    ASSERT_EQ(profiles.size(), 1);
    EXPECT_EQ(profiles.first().name(), QStringLiteral("dup"));
    EXPECT_EQ(profiles.first().consoleText(), QStringLiteral("second\n"));
}

// The search narrows the tabs and the console alike: a profile it hides is
// not left on show.
TEST_F(ActivityPageTest, SearchFiltersTheTabsAndTheConsoleAndCountsThem) {
    list({profile(QStringLiteral("Alpha"), QStringLiteral("alpha log\n")), profile(QStringLiteral("tab-1")),
          profile(QStringLiteral("lab"), QStringLiteral("lab log\n"))});
    open();
    EXPECT_EQ(page->countText(), QStringLiteral("3 projects"));
    EXPECT_EQ(*page->selectedProfileName(), QStringLiteral("Alpha"));

    // "ab" occurs in "lab" and "tab-1" but not in "Alpha", the profile on show, so the selection
    // has to move.
    QTest::keyClicks(page->searchField(), QStringLiteral("ab"));
    settle();
    EXPECT_EQ(page->tabNames(), (QStringList{"lab", "tab-1"}));
    EXPECT_EQ(page->countText(), QStringLiteral("2 of 3"));
    EXPECT_EQ(*page->selectedProfileName(), QStringLiteral("lab")) << "the first match is shown";
    EXPECT_TRUE(page->consoleText().contains(QStringLiteral("lab log")));
    EXPECT_FALSE(page->consoleText().contains(QStringLiteral("alpha log")));
    EXPECT_FALSE(page->noMatchShown());

    // A search that matches nothing shows no console at all.
    page->searchField()->setText(QStringLiteral("  zz  "));
    settle();
    EXPECT_TRUE(page->noMatchShown());
    // The blanks around the search text do not count towards a match, and the total stays that of
    // the whole listing.
    EXPECT_EQ(page->countText(), QStringLiteral("0 of 3"));
    EXPECT_FALSE(page->consoleShown());

    // Cleared, every tab is back and the shown profile stays.
    page->searchField()->clear();
    settle();
    EXPECT_EQ(page->tabNames(), (QStringList{"Alpha", "lab", "tab-1"}));
    EXPECT_EQ(page->countText(), QStringLiteral("3 projects"));
    // The selection the search made is kept: clearing the field does not go back to Alpha, which
    // was shown before.
    EXPECT_EQ(*page->selectedProfileName(), QStringLiteral("lab"));
    EXPECT_TRUE(page->consoleShown());
}

// The preview is the last 60,000 characters, moved forward to the next line start when the cut
// falls inside a line. The cases place the cut at, before and inside a line, where an error of one
// character would lose or split a line.
TEST_F(ActivityPageTest, RecentPreviewStartsAtALineWithinTheLastSixtyThousandCharacters) {
    const qsizetype limit = ActivityPage::kPreviewChars;
    const QString line = QString(99, QLatin1Char('x')) + QLatin1Char('\n'); // 100 characters
    QString hundredThousand;
    // 1,000 lines of 100 characters put the cut at 40,000, which is itself a line start. All 600
    // lines after it must stay, so a search for the next line feed that ignored the character
    // before the cut would wrongly drop one.
    for (int i = 0; i < 1000; ++i) {
        hundredThousand += line;
    }
    // A line that begins exactly at the cut: the character before it is a
    // line feed.
    const QString exactly = QString(39999, QLatin1Char('a')) + QLatin1Char('\n') + QString(limit, QLatin1Char('b'));
    // Ten characters too long and without any line start to move to: the plain last 60,000 are
    // kept, not an empty text.
    const QString noLineFeed = QString(limit + 10, QLatin1Char('c'));
    const struct {
        const char *label;
        QString text;
        QString expected;
    } cases[] = {
        {"short", QStringLiteral("a\nb"), QStringLiteral("a\nb")},
        {"exactly the limit", QString(limit, QLatin1Char('d')), QString(limit, QLatin1Char('d'))},
        {"100,000 characters", hundredThousand, hundredThousand.right(limit)},
        {"line starting at the cut", exactly, QString(limit, QLatin1Char('b'))},
        {"no line feed after the cut", noLineFeed, noLineFeed.right(limit)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ActivityPage::recentPreview(c.text), c.expected);
    }
    // Inside a line: from the next line start.
    const QString inside = QString(40005, QLatin1Char('a')) + QLatin1Char('\n') + QString(limit - 6, QLatin1Char('b'));
    // 40,005 + 1 + 59,994 characters make 100,000, so the cut at 40,000 leaves five of the first
    // line. These and their line feed go, which is six fewer than the limit.
    EXPECT_EQ(ActivityPage::recentPreview(inside), QString(limit - 6, QLatin1Char('b')));
}

// No prime answers are set, so each prime fails and the page stays with the tunnel's text.
TEST_F(ActivityPageTest, AFailedPrimeShowsTunnelEventsAndIsRetriedEveryFiveSeconds) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("tunnel up\n"))});
    open();
    // Twelve seconds take in the primes at 0, 5 and 10 s but end before the one due at 15 s.
    advance(12s, 50ms);
    // The first poll primes at once, then one prime per 5 s, each at the
    // first 250 ms poll after its 5 s.
    EXPECT_EQ(tail.primeTimes, (QList<qint64>{0, 5000, 10000}));
    // The log is not read before a prime has succeeded.
    EXPECT_EQ(tail.polls, 0);
    EXPECT_FALSE(page->tailPrimed());
    EXPECT_TRUE(page->fallbackNoteShown());

    // Tunnel events stream in meanwhile.
    list({profile(QStringLiteral("alpha"), QStringLiteral("tunnel up\nclient connected\n"))});
    advance(500ms);
    EXPECT_EQ(page->consoleText(), QStringLiteral("tunnel up\nclient connected\n"));
}

TEST_F(ActivityPageTest, TheFirstSerenaChunkReplacesTheViewAndLaterChunksStream) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("tunnel up\n"))});
    tail.primeAnswers = {true};
    // Each poll takes one chunk: the empty one at 0 ms along with the prime, the history at 250 ms
    // and the last at 500 ms. The advances below stop at 100, 350, 600 and 900 ms, so each looks
    // between two of these steps.
    tail.chunks = {QString(), QStringLiteral("history one\nhistory two\n"), QStringLiteral("tool call ")};
    open();
    advance(100ms);
    EXPECT_TRUE(page->tailPrimed());
    EXPECT_EQ(page->consoleText(), QStringLiteral("tunnel up\n")) << "an empty chunk changes nothing";
    EXPECT_FALSE(page->fallbackNoteShown()) << "primed: no fallback note";

    advance(250ms);
    EXPECT_EQ(page->consoleText(), QStringLiteral("history one\nhistory two\n")) << "replaced at once";
    // History goes in whole. Only what follows it is fed word by word.
    EXPECT_FALSE(page->streamer()->isStreaming());

    advance(250ms);
    EXPECT_TRUE(page->streamer()->isStreaming()) << "a later chunk streams";
    EXPECT_TRUE(page->tabFor(QStringLiteral("alpha"))->statusText().endsWith(QStringLiteral(" · streaming")));
    advance(300ms);
    EXPECT_EQ(page->consoleText(), QStringLiteral("history one\nhistory two\ntool call "));
    EXPECT_EQ(page->tabFor(QStringLiteral("alpha"))->statusText(), QStringLiteral("Ready"));
}

TEST_F(ActivityPageTest, TwelveSecondsOfSerenaSilenceFallBackToTheTunnelEvents) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("one\n"))});
    // The second answer is a refusal, so a new prime after falling back would be seen to fail. The
    // checks at the end show that it is not even asked for.
    tail.primeAnswers = {true, false};
    tail.chunks = {QStringLiteral("serena history\n")};
    open();
    advance(300ms); // primed; the first chunk replaced the view
    ASSERT_TRUE(page->tailPrimed());
    ASSERT_EQ(page->consoleText(), QStringLiteral("serena history\n"));

    // The last Serena data came with the first poll, at 0 ms.
    advance(11s - 300ms, 50ms);
    // At 11 s the tunnel's text grows by "two", but Serena still owns the view, so the word is
    // taken in without being shown.
    list({profile(QStringLiteral("alpha"), QStringLiteral("one\ntwo\n"))});
    EXPECT_TRUE(page->tailPrimed()) << "11 s of silence: Serena keeps the view";
    advance(200ms);
    EXPECT_EQ(page->consoleText(), QStringLiteral("serena history\n"));

    advance(1s - 200ms, 50ms);
    // Brings the clock's 12 s and a new snapshot together: the page falls back and compares this
    // text with the last one it saw, so only "three" is new.
    list({profile(QStringLiteral("alpha"), QStringLiteral("one\ntwo\nthree\n"))});
    EXPECT_FALSE(page->tailPrimed()) << "12 s: back to tunnel events";
    const int primesBefore = int(tail.primed.size());
    const int pollsBefore = tail.polls;
    advance(600ms);
    // "two" is absent because it had arrived while Serena held the view, and the history shown
    // before stays in place.
    EXPECT_EQ(page->consoleText(), QStringLiteral("serena history\nthree\n")) << "the rolling difference streamed";
    EXPECT_TRUE(page->fallbackNoteShown());
    EXPECT_FALSE(page->tailPrimed()) << "Serena still says nothing";
    EXPECT_GT(tail.polls, pollsBefore) << "the next poll reads the log again at once";
    EXPECT_EQ(int(tail.primed.size()), primesBefore) << "where the tail stands, not primed anew";
}

TEST_F(ActivityPageTest, APrimeAfterFallingBackResumesTheTailAndSaysWhatItLeftOut) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("one\n"))});
    tail.primeAnswers = {true, true};
    tail.chunks = {QStringLiteral("serena history\n")};
    open();
    advance(300ms);
    ASSERT_EQ(page->consoleText(), QStringLiteral("serena history\n"));
    ASSERT_EQ(tail.primed.size(), 1);
    advance(12s, 50ms);
    // The new snapshot, 12.3 s after the last Serena data, is where the page is seen to have
    // fallen back.
    list({profile(QStringLiteral("alpha"), QStringLiteral("one\ntwo\n"))});
    ASSERT_FALSE(page->tailPrimed()) << "silent for 12 s: back to the tunnel's text";

    // Meanwhile Serena wrote far more than a console shows: the tail goes
    // on where it stood and says how many lines it leaves out, onto what
    // the view shows.
    advance(1s);
    EXPECT_FALSE(page->tailPrimed()) << "nothing new yet";
    EXPECT_TRUE(page->fallbackNoteShown());
    tail.chunks = {QStringLiteral("newest 1\nnewest 2\n")};
    // Reported with the chunk above, as the number of lines the tail passed over to reach it.
    tail.skipped = {5000};
    advance(1s);
    EXPECT_FALSE(page->fallbackNoteShown());
    EXPECT_TRUE(page->tailPrimed());
    // A second prime would have moved the tail to the newest history and hidden the gap.
    EXPECT_EQ(tail.primed.size(), 1) << "not moved on to the newest history";
    const QString shown = page->consoleText();
    // Unlike the very first chunk, this one is added below what is shown and does not replace it.
    EXPECT_TRUE(shown.startsWith(QStringLiteral("serena history\n"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("\nnewest 1\nnewest 2\n"))) << shown.toStdString();
    // Only the start of the number is compared, so anything from 5,000 to 5,009 passes: the view
    // may leave out a few lines of its own on top of the tail's.
    EXPECT_TRUE(shown.contains(QStringLiteral("\n\u2026 5,00"))) << shown.toStdString();
    EXPECT_GE(page->streamer()->skippedLines(), 5000);
}

TEST_F(ActivityPageTest, ThePollFindsItsProfileWithoutMakingTheListAgain) {
    // The blanks around "alpha" make sure that the polls look for the trimmed name, the one the
    // page selected.
    list({profile(QStringLiteral("gamma")), profile(QStringLiteral(" alpha ")), profile(QStringLiteral("Beta"))});
    open();
    ASSERT_EQ(page->selectedProfileName(), std::optional<QString>(QStringLiteral("alpha")));
    const int builds = page->listBuilds();
    // Six seconds hold two primes, at 0 and 5 s, and many polls. If each poll made the list again,
    // the count would rise well above its starting value.
    advance(6s, 50ms);
    EXPECT_EQ(tail.primed, (QStringList{"alpha", "alpha"})) << "the polls found their profile";
    EXPECT_EQ(page->listBuilds(), builds) << "from the same snapshot";

    // Another snapshot: the list is made once more, and the polls find the
    // profile in it.
    list({profile(QStringLiteral("gamma")), profile(QStringLiteral("alpha")), profile(QStringLiteral("Beta"))});
    EXPECT_EQ(page->listBuilds(), builds + 1);
    // Brings the time to 11 s, so exactly one more prime, at 10 s, is added.
    advance(5s, 50ms);
    EXPECT_EQ(page->listBuilds(), builds + 1);
    EXPECT_EQ(tail.primed, (QStringList{"alpha", "alpha", "alpha"}));
}

TEST_F(ActivityPageTest, AProfileChangeDuringAPrimeKeepsTheOldProfilesTextOut) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("alpha\n")), profile(QStringLiteral("beta"), QStringLiteral("beta\n"))});
    // Long enough for the click at 20 ms to fall between alpha's question and its answer.
    tail.primeDelay = 100ms;
    // The first answer is alpha's and the second beta's. Taking alpha's late "true" for beta would
    // mark the tail as primed and let "alpha serena" into beta's console.
    tail.primeAnswers = {true, false};
    tail.chunks = {QStringLiteral("alpha serena\n")};
    open();
    advance(20ms); // alpha's prime is under way
    ASSERT_EQ(tail.primed, QStringList{"alpha"});
    QTest::mouseClick(page->tabFor(QStringLiteral("beta")), Qt::LeftButton);
    advance(400ms);
    EXPECT_FALSE(page->tailPrimed()) << "alpha's late answer is not taken for beta";
    EXPECT_EQ(page->consoleText(), QStringLiteral("beta\n"));
    // Alpha's answer arrived but started no reading, and beta's own prime was refused.
    EXPECT_EQ(tail.polls, 0);
    EXPECT_EQ(tail.primed, (QStringList{"alpha", "beta"}));
}

TEST_F(ActivityPageTest, ALiveTextThatNoLongerExtendsTheOldOneRebuildsFromTheWholeConsole) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("file text\n"))});
    // Set before the opening, so "live one" is the text later changes are compared with, and only
    // what comes after it is streamed.
    fx.access().setConsoleBuffer(QStringLiteral("alpha"), QStringLiteral("live one\n"));
    open();
    fx.access().setConsoleBuffer(QStringLiteral("alpha"), QStringLiteral("live one\nlive two\n"));
    fx.access().notify();
    advance(600ms);
    EXPECT_EQ(page->consoleText(), QStringLiteral("file text\nlive two\n")) << "an extension streams";

    // This does not begin with the old live text, so there is no added part to stream. The page
    // joins the file's text and the live text anew, which also gives the blank line between them.
    fx.access().setConsoleBuffer(QStringLiteral("alpha"), QStringLiteral("cut buffer\n"));
    fx.access().notify();
    EXPECT_FALSE(page->streamer()->isStreaming());
    EXPECT_EQ(page->consoleText(), QStringLiteral("file text\n\ncut buffer\n")) << "rebuilt from the whole console";
}

TEST_F(ActivityPageTest, LosingTheLastProfileEmptiesThePageAndANewOneIsSelected) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("alpha\n"))});
    open();
    const quint64 generation = page->tailGeneration();
    list({});
    EXPECT_FALSE(page->selectedProfileName());
    EXPECT_GT(page->tailGeneration(), generation);
    EXPECT_FALSE(page->consoleShown());
    EXPECT_FALSE(page->clearViewButton()->isEnabled());
    const int primes = int(tail.primed.size());
    // Longer than the 5 s after which a failed prime would be tried again.
    advance(6s, 50ms);
    EXPECT_EQ(int(tail.primed.size()), primes) << "the tail is stopped";

    list({profile(QStringLiteral("zeta"), QStringLiteral("zeta\n")), profile(QStringLiteral("eta"))});
    // "eta" is listed second but comes first by name, and the first by name is selected.
    EXPECT_EQ(*page->selectedProfileName(), QStringLiteral("eta"));
    EXPECT_TRUE(page->clearViewButton()->isEnabled());
}

TEST_F(ActivityPageTest, HidingTheWindowStopsPollsAndDropsQueuedWords) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("a\n"))});
    open();
    advance(20ms);
    const int primes = int(tail.primed.size());
    QString many;
    // So many words that a backlog is certain to be waiting when the window is hidden.
    for (int i = 0; i < 500; ++i) {
        many += QStringLiteral("w%1 ").arg(i);
    }
    list({profile(QStringLiteral("alpha"), QStringLiteral("a\n") + many)});
    ASSERT_TRUE(page->streamer()->isStreaming());
    fx.controller->setUiMode(false, true, false);
    advance(6s, 50ms);
    EXPECT_EQ(int(tail.primed.size()), primes) << "no polls while hidden";
    EXPECT_FALSE(page->streamer()->isStreaming());
    // The words are thrown away, not written out at once: no part of the 500 may appear.
    EXPECT_EQ(page->consoleText(), QStringLiteral("a\n")) << "queued words were dropped";
}

TEST_F(ActivityPageTest, SearchIconsAndConsoleTonesFollowAThemeSwitchLive) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("alpha log\n"))});
    open();
    // "al" matches "alpha", so the search leaves the profile and its console on show.
    page->searchField()->setText(QStringLiteral("al"));
    // QIcon has no comparison of its own, so the drawn pixels are compared.
    const auto drawn = [](const QIcon &icon) { return icon.pixmap(18).toImage(); };
    ThemeSwitch theme;
    // Dark comes first and light second, so whichever theme the test starts in, at least one step
    // is a real change.
    for (const ThemeBrightness brightness : {ThemeBrightness::dark, ThemeBrightness::light}) {
        SCOPED_TRACE(brightness == ThemeBrightness::dark ? "dark" : "light");
        theme.to(brightness);
        settle();
        const AppTheme &expected = AppTheme::forBrightness(brightness);
        EXPECT_EQ(drawn(page->searchIconAction()->icon()), drawn(glyphIcon(icons::search, expected.onSurfaceVariant)));
        EXPECT_EQ(drawn(page->clearSearchAction()->icon()), drawn(glyphIcon(icons::close, expected.onSurfaceVariant)));
        EXPECT_TRUE(page->consoleView()->tonePalette() == consoleTonePaletteFor(expected));
        EXPECT_EQ(page->consoleText(), QStringLiteral("alpha log\n")) << "the text stays";
    }
}

TEST_F(ActivityPageTest, ALanguageSwitchRetranslatesThePageInPlace) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("alpha log\n")), profile(QStringLiteral("beta"))});
    open();
    setLocalizationScope(page.get(), AppLanguage::thai);
    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers at once and does not take ownership, so the event may live on the stack.
    QCoreApplication::sendEvent(page.get(), &change);
    settle();
    auto *header = page->findChild<SectionHeader *>();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->titleLabel()->text(), QStringLiteral("กิจกรรม"));
    EXPECT_EQ(page->clearViewButton()->text(), QStringLiteral("ล้างมุมมอง"));
    EXPECT_EQ(page->searchField()->placeholderText(), QStringLiteral("ค้นหาโปรเจกต์…"));
    EXPECT_EQ(page->countText(), QStringLiteral("2 โปรเจกต์"));
    // Retranslating must not rebuild the page's state: the selected profile and the console text
    // are the ones from before the switch.
    EXPECT_EQ(page->selectedProfileName(), std::optional<QString>(QStringLiteral("alpha")));
    EXPECT_EQ(page->consoleText(), QStringLiteral("alpha log\n")) << "the view stays";
}

TEST_F(ActivityPageTest, EveryTabsLastActivityReadsThePagesLanguageAndFollowsASwitch) {
    list({profile(QStringLiteral("alpha")), profile(QStringLiteral("beta")), profile(QStringLiteral("gamma"))});
    QWidget root;
    setLocalizationScope(&root, AppLanguage::thai);
    // Owned by root and not by the fixture's page member, so that it takes its language from the
    // parent's scope.
    auto *thaiPage = new ActivityPage(fx.controller.get(), &root, tail.source());
    root.resize(1100, 760);
    root.show();
    settle();
    const auto labels = [thaiPage] {
        QStringList shown;
        for (const char *name : {"alpha", "beta", "gamma"}) {
            ActivityProfileTab *tab = thaiPage->tabFor(QString::fromLatin1(name));
            auto *line = tab ? tab->findChild<ProfileLastActivityInline *>() : nullptr;
            // Puts a readable text in the list in place of a missing tab, so the comparison fails
            // with a message and no null pointer is used.
            shown << (line ? line->label() : QStringLiteral("no tab for ") + QString::fromLatin1(name));
        }
        return shown;
    };
    // The line of a profile that has had no activity yet: the translated sentence with dashes for
    // the time.
    const auto never = [](AppLanguage language) {
        return AppLocalizations(language).t(QStringLiteral("lastActivityTime"),
                                            {{QStringLiteral("time"), QStringLiteral("--:--:--")}});
    };
    EXPECT_EQ(labels(), QStringList(3, never(AppLanguage::thai)));

    // The root view's switch: a new scope, then a change event for every view.
    setLocalizationScope(&root, AppLanguage::chinese);
    // A view may delete others while it handles the change. QPointer turns null then, and the loop
    // below skips it.
    QList<QPointer<QWidget>> views;
    for (QWidget *view : root.findChildren<QWidget *>()) {
        views.append(view);
    }
    for (const QPointer<QWidget> &view : std::as_const(views)) {
        if (view) {
            // sendEvent reaches only the widget it is given, so every view gets an event of its
            // own.
            QEvent change(QEvent::LanguageChange);
            QCoreApplication::sendEvent(view, &change);
        }
    }
    settle();
    EXPECT_EQ(labels(), QStringList(3, never(AppLanguage::chinese)));
}

TEST_F(ActivityPageTest, ClearViewShowsOnlyTextArrivingAfterwards) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("old\n"))});
    open();
    QTest::mouseClick(page->clearViewButton(), Qt::LeftButton);
    EXPECT_EQ(page->consoleText(), QString());
    EXPECT_FALSE(page->consoleShown()) << "the waiting panel";
    // The text still begins with "old", so it counts as an extension and only "new " is added. The
    // cleared part does not return.
    list({profile(QStringLiteral("alpha"), QStringLiteral("old\nnew "))});
    advance(600ms);
    EXPECT_EQ(page->consoleText(), QStringLiteral("new "));
}

TEST_F(ActivityPageTest, WhileTextStreamsTheTabRepaintsOnlyWhenItsStatusLineChanges) {
    list({profile(QStringLiteral("alpha"), QStringLiteral("tunnel up\n"))});
    tail.primeAnswers = {true};
    // Seventy words: the line reads "streaming" all the while the backlog
    // shrinks tick by tick.
    QString burst;
    for (int i = 0; i < 14; ++i) {
        burst += QStringLiteral("line %1 of the output\n").arg(i);
    }
    tail.chunks = {QStringLiteral("history\n"), burst};
    open();
    // Stops before the poll at 250 ms, so the paint counters and the tick counter are in place
    // when the burst arrives.
    advance(200ms);
    ASSERT_EQ(page->consoleText(), QStringLiteral("history\n"));
    ActivityProfileTab *tab = page->tabFor(QStringLiteral("alpha"));
    ASSERT_NE(tab, nullptr);
    ElidedLabel *status = nullptr;
    // The tab has several elided labels. The one whose text equals the status line is the one to
    // watch.
    for (ElidedLabel *label : tab->findChildren<ElidedLabel *>()) {
        status = label->text() == tab->statusText() ? label : status;
    }
    ASSERT_NE(status, nullptr);
    PaintCount tabPaints(tab);
    PaintCount statusPaints(status);
    QStringList lines{tab->statusText()};
    int ticks = 0;
    QObject::connect(page->streamer(), &ConsoleStreamer::contentChanged, [&] { ++ticks; });
    // Until the burst arrives nothing is streaming, so "ticks == 0" keeps the loop going over that
    // gap. 400 steps of 20 ms end it after 8 s at the latest.
    for (int i = 0; i < 400 && (page->streamer()->isStreaming() || ticks == 0); ++i) {
        advance(20ms);
        if (tab->statusText() != lines.last()) {
            lines << tab->statusText();
        }
    }
    EXPECT_FALSE(page->streamer()->isStreaming());
    EXPECT_TRUE(page->consoleText().endsWith(QStringLiteral("line 13 of the output\n")));
    // Shows that there were more ticks than the three status lines below. With fewer, the limits
    // on painting would prove nothing.
    EXPECT_GE(ticks, 6);
    EXPECT_EQ(lines, (QStringList{QStringLiteral("Ready"), QStringLiteral("Ready · streaming"), QStringLiteral("Ready")}));
    // Drawn once per change of what it shows, not at every tick (the tab
    // draws the background under its line).
    EXPECT_LE(statusPaints.count, lines.size()) << ticks << " ticks";
    // The tab is held to the same limit of three, because a repaint of its line draws the tab
    // beneath it too.
    EXPECT_LE(tabPaints.count, lines.size()) << ticks << " ticks";
}
