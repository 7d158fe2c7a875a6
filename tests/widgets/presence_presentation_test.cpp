/*
 * Checks the texts and colours that tell how a tunnel profile stands and when an AI client was
 * last active. Most tests hand a moment or a profile, with a fixed "now", to a free function and
 * compare the exact string; the chip and the inline line get a ManualClock instead, so no expected
 * text depends on when the test runs. The language comes from a scope set on a QObject, and a null
 * or unscoped context gives English. The fixture sets the process's zone before a test and puts it
 * back after it, so local moments have to be built inside the test body.
 */
#include "widgets/presence_presentation.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "widgets/profile_last_activity_chip.h"
#include "widgets/profile_last_activity_inline.h"

#include <QTimeZone>
#include <QWidget>

#include <gtest/gtest.h>

#include <ctime>
#include <tuple>

namespace vendrel {
namespace {

// Runs the presence tests in one fixed zone without daylight saving
// (UTC+7), whatever the machine's zone is.
class PresencePresentation : public ::testing::Test {
protected:
    void SetUp() override {
        _oldZone = qgetenv("TZ");
        // Kept apart from the value, because qgetenv returns an empty array both for a variable
        // that is not set and for one set to nothing.
        _hadZone = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "Asia/Bangkok");
        // The C library keeps the zone it has read. Without this call local times could still be
        // worked out in the zone that was in force before.
        tzset();
    }
    void TearDown() override {
        // An empty TZ is not the same as none: glibc takes an empty one as UTC and a missing one
        // as the system's default zone. So a variable that was not there is removed again, not
        // written back empty.
        if (_hadZone) {
            qputenv("TZ", _oldZone);
        } else {
            qunsetenv("TZ");
        }
        tzset();
    }

    // A moment given in Bangkok wall time.
    static QDateTime local(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
        // Qt::LocalTime is resolved against the zone in force, so this gives Bangkok moments only
        // once SetUp has run. A moment built during static initialisation would be in the
        // machine's zone.
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
    }

    // clientSeen: an AI client's own request was seen (by default whenever
    // connected).
    static TunnelProfile profile(TunnelProfileState state, bool connected, bool active, const QString &client,
                                 std::optional<QDateTime> at, const QString &message = QStringLiteral("msg"),
                                 std::optional<bool> clientSeen = std::nullopt) {
        // Connected and client seen are separate facts. With clientSeen left out, connected = true
        // also means seen; passing false gives a profile that is connected while no client has
        // made a request, which the tests expect to be worded "Reachable" and not "Connected".
        TunnelProfileData d;
        d.name = QStringLiteral("p");
        d.state = state;
        d.isAiConnected = connected;
        d.isAiActive = active;
        d.isAiClientSeen = clientSeen.value_or(connected);
        d.aiClientName = client;
        d.lastAiActivityAt = at;
        d.lastMessage = message;
        return TunnelProfile(d);
    }

    // Has a meaning only while _hadZone is true.
    QByteArray _oldZone;
    bool _hadZone = false;
};

TEST_F(PresencePresentation, RelativeAgesAreTruncatedAndTheFutureIsNow) {
    const QDateTime now = local(2026, 12, 15, 12, 0, 0);
    // The rows sit on both sides of each change of unit. 59'999 ms is 59 whole seconds and must
    // not round up to "1m ago"; 86'340'000 ms is 23 h 59 min and still "23h ago". Below five
    // seconds the text is "now", so 4'900 gives "now" and 5'000 gives "5s ago".
    const struct {
        qint64 ageMs;
        const char *expected;
    } cases[] = {
        {-30'000, "now"},     {0, "now"},           {4'900, "now"},
        {5'000, "5s ago"},    {59'999, "59s ago"},  {60'000, "1m ago"},
        {3'599'000, "59m ago"}, {3'600'000, "1h ago"}, {86'340'000, "23h ago"},
        {86'400'000, "1d ago"}, {10 * 86'400'000LL + 5, "10d ago"},
    };
    // The age is subtracted, so the row of -30'000 stands for a moment 30 seconds after now, as
    // when two clocks disagree; it must read "now" and not give a negative age.
    for (const auto &c : cases) {
        EXPECT_EQ(profileLastActivityRelative(nullptr, now.addMSecs(-c.ageMs), now), QString::fromLatin1(c.expected))
            << c.ageMs;
    }
}

// Dates in the label follow the language's order (Thai day/month, English
// and Chinese month/day, Chinese years first); the clock is 24-hour and the
// tooltip's full date ISO in every language.
TEST_F(PresencePresentation, TimeLabelsByDayYearLanguageAndLocalZone) {
    const QDateTime now = local(2026, 3, 4, 12, 0, 0);
    // Four forms by distance in calendar terms: no moment gives dashes, today gives the time with
    // seconds, another day of this year gives day and month with the time to the minute, and an
    // earlier year adds the year. Seconds are dropped and not rounded: 23:59:59 shows as 23:59.
    const struct {
        std::optional<QDateTime> moment;
        const char *english;
        const char *thai;
        const char *chinese;
    } cases[] = {
        {std::nullopt, "Last --:--:--", "ล่าสุด --:--:--", "最近 --:--:--"},
        {local(2026, 3, 4, 9, 5, 7), "Last 09:05:07", "ล่าสุด 09:05:07", "最近 09:05:07"},
        {local(2026, 3, 2, 9, 5, 7), "Last 3/2 09:05", "ล่าสุด 2/3 09:05", "最近 3/2 09:05"},
        // An earlier year in full: "25" would leave a Thai reader guessing
        // whether it is Buddhist.
        {local(2025, 12, 31, 9, 5, 7), "Last 12/31/2025 09:05", "ล่าสุด 31/12/2025 09:05", "最近 2025/12/31 09:05"},
        {local(2005, 1, 2, 23, 59, 59), "Last 1/2/2005 23:59", "ล่าสุด 2/1/2005 23:59", "最近 2005/1/2 23:59"},
        // 23:30 UTC on the 3rd is 06:30 on the 4th in Bangkok: today.
        {QDateTime(QDate(2026, 3, 3), QTime(23, 30, 0), QTimeZone::utc()), "Last 06:30:00", "ล่าสุด 06:30:00",
         "最近 06:30:00"},
    };
    for (const auto &c : cases) {
        // Each language gets its own QObject, so a scope set for one cannot colour the next. The
        // pairs must all deduce to the same type, or the braced list would not compile as a range.
        for (const auto &[language, expected] : {std::pair{AppLanguage::english, c.english},
                                                 std::pair{AppLanguage::thai, c.thai},
                                                 std::pair{AppLanguage::chinese, c.chinese}}) {
            QObject page;
            setLocalizationScope(&page, language);
            EXPECT_EQ(profileLastActivityTimeLabel(&page, c.moment, now), QString::fromUtf8(expected));
        }
    }
    // Without a context the label falls back to English, month before day.
    EXPECT_EQ(profileLastActivityTimeLabel(nullptr, local(2026, 3, 2, 9, 5, 7), now), QStringLiteral("Last 3/2 09:05"));
    // The UTC moment is turned into local time before it is written: 23:30:05 on the 3rd plus
    // seven hours is 06:30:05 on the 4th, so the date moves as well.
    EXPECT_EQ(profileLastActivityFull(QDateTime(QDate(2026, 3, 3), QTime(23, 30, 5), QTimeZone::utc())),
              QStringLiteral("2026-03-04 06:30:05"));
    // The year is padded to four digits, which keeps the ISO form: 987 becomes 0987.
    EXPECT_EQ(profileLastActivityFull(local(987, 7, 8, 1, 2, 3)), QStringLiteral("0987-07-08 01:02:03"));
    EXPECT_EQ(profileLastActivityTooltip(nullptr, std::nullopt), QStringLiteral("No AI activity has been detected yet."));
    EXPECT_EQ(profileLastActivityTooltip(nullptr, local(2026, 3, 4, 9, 5, 7)),
              QStringLiteral("Last AI activity: 2026-03-04 09:05:07"));
}

TEST_F(PresencePresentation, DetailAndStatusByState) {
    const QDateTime at = local(2026, 3, 4, 9, 5, 7);
    // An active client goes before a connected one, and a connected one before plain "Ready".
    // Client names are trimmed, so " ChatGPT " loses its blanks and a name of blanks alone becomes
    // "AI client". For a starting profile the message decides: "Auto-Restart 2" reads
    // "Reconnecting", while "msg" reads "Starting". In the attention and unknown states the
    // message itself is the detail, with any markup in it left as it is.
    const struct {
        TunnelProfile profile;
        const char *status;
        const char *detail;
    } cases[] = {
        {profile(TunnelProfileState::ready, true, true, QStringLiteral(" ChatGPT "), at), "AI Active",
         "ChatGPT · MCP activity 09:05:07"},
        {profile(TunnelProfileState::ready, true, true, QStringLiteral("  "), std::nullopt), "AI Active",
         "AI client · MCP activity --:--:--"},
        {profile(TunnelProfileState::ready, true, false, QStringLiteral("Claude"), at), "Connected",
         "Claude connected · last activity 09:05:07"},
        {profile(TunnelProfileState::ready, true, false, QStringLiteral("Claude"), std::nullopt), "Connected",
         "Claude connected"},
        // Connected through the control-plane session alone: reachable,
        // no client said to be there.
        {profile(TunnelProfileState::ready, true, false, QString(), std::nullopt, QStringLiteral("msg"), false),
         "Reachable", "Reachable by ChatGPT · waiting for AI client"},
        {profile(TunnelProfileState::ready, true, false, QStringLiteral("ChatGPT"), at, QStringLiteral("msg"), false),
         "Reachable", "Reachable by ChatGPT · last activity 09:05:07"},
        {profile(TunnelProfileState::ready, false, false, QString(), std::nullopt), "Ready", "Waiting for AI client"},
        {profile(TunnelProfileState::starting, false, false, QString(), std::nullopt, QStringLiteral("Auto-Restart 2")),
         "Reconnecting", "Restoring tunnel runtime"},
        {profile(TunnelProfileState::starting, false, false, QString(), std::nullopt), "Starting",
         "Starting tunnel runtime"},
        {profile(TunnelProfileState::stopped, false, false, QString(), std::nullopt), "Offline",
         "Tunnel runtime stopped"},
        {profile(TunnelProfileState::attention, false, false, QString(), std::nullopt,
                 QStringLiteral("เชื่อมต่อไม่ได้ <b>x</b>")),
         "Attention", "เชื่อมต่อไม่ได้ <b>x</b>"},
        {profile(TunnelProfileState::unknown, false, false, QString(), std::nullopt, QStringLiteral("Probing…")),
         "Checking", "Probing…"},
    };
    QWidget context;
    // The same calendar day as the activity, so the detail holds the time alone. On another day
    // the date would be put before it and these rows would fail.
    const QDateTime sameDay = local(2026, 3, 4, 12, 0, 0);
    // Each row is checked twice, through the localized functions and through the profile's own
    // English methods. The two are separate calls that must agree, so a change of wording in one
    // has to be made in the other as well.
    for (const auto &c : cases) {
        EXPECT_EQ(localizedPresenceStatus(&context, c.profile), QString::fromUtf8(c.status));
        EXPECT_EQ(c.profile.presenceStatusText(), QString::fromUtf8(c.status));
        EXPECT_EQ(localizedPresenceDetail(&context, c.profile, sameDay), QString::fromUtf8(c.detail));
        EXPECT_EQ(c.profile.presenceDetail(sameDay), QString::fromUtf8(c.detail));
    }
}

// A last activity of another day says its day in the presence line, by the
// chip's rule, in every language; the notice's English text does the same.
// The Activity page's narrow line gives an earlier year's date whole, without
// the time.
TEST_F(PresencePresentation, ALastActivityOfAnotherDaySaysItsDayInEveryLanguage) {
    // The calendar day decides, not the age: from 14:02 on the 17th to 08:00 on the 18th is only
    // 17 h 58 min, yet the text has to name the day.
    const QDateTime now = local(2026, 12, 18, 8, 0, 0);
    const QDateTime yesterday = local(2026, 12, 17, 14, 2, 0);
    const QDateTime lastYear = local(2025, 11, 20, 14, 2, 0);
    const struct {
        TunnelProfile profile;
        AppLanguage language;
        const char *detail;
    } cases[] = {
        {profile(TunnelProfileState::ready, true, false, QStringLiteral("ChatGPT"), yesterday, QStringLiteral("m"), false),
         AppLanguage::english, "Reachable by ChatGPT · last activity 12/17 14:02"},
        {profile(TunnelProfileState::ready, true, false, QStringLiteral("Claude"), yesterday), AppLanguage::english,
         "Claude connected · last activity 12/17 14:02"},
        {profile(TunnelProfileState::ready, true, true, QStringLiteral("Claude"), lastYear), AppLanguage::english,
         "Claude · MCP activity 11/20/2025 14:02"},
        {profile(TunnelProfileState::ready, true, false, QStringLiteral("ChatGPT"), yesterday, QStringLiteral("m"), false),
         AppLanguage::thai, "ChatGPT เข้าถึงได้ · กิจกรรมล่าสุด 17/12 14:02"},
        {profile(TunnelProfileState::ready, true, false, QStringLiteral("ChatGPT"), yesterday, QStringLiteral("m"), false),
         AppLanguage::chinese, "可被 ChatGPT 访问 · 最近活动 12/17 14:02"},
        {profile(TunnelProfileState::ready, true, false, QStringLiteral("Claude"), lastYear), AppLanguage::chinese,
         "Claude 已连接 · 最近活动 2025/11/20 14:02"},
    };
    // Every row sets a last activity, and the dereferences of lastAiActivityAt() below depend on
    // it. A row without one would need a check first.
    for (const auto &c : cases) {
        QObject page;
        setLocalizationScope(&page, c.language);
        const QString detail = localizedPresenceDetail(&page, c.profile, now);
        EXPECT_EQ(detail, QString::fromUtf8(c.detail));
        // The chip's moment, whatever the sentence around it.
        EXPECT_TRUE(detail.endsWith(lastActivityMomentText(&page, *c.profile.lastAiActivityAt(), now)));
        // Ties the chip to the sentence: in English its label is "Last " and then the same moment
        // text, so the rule for dates cannot change in one place alone.
        EXPECT_EQ(QStringLiteral("Last ") + lastActivityMomentText(nullptr, *c.profile.lastAiActivityAt(), now),
                  profileLastActivityTimeLabel(nullptr, c.profile.lastAiActivityAt(), now));
    }
    // The notices' English.
    EXPECT_EQ(cases[0].profile.presenceDetail(now), QStringLiteral("Reachable by ChatGPT · last activity 12/17 14:02"));
    // Rows are picked by position here and in the check before it, so a row inserted above them
    // would change what is compared. This one is of an earlier year and therefore carries the
    // year.
    EXPECT_EQ(cases[2].profile.presenceDetail(now), QStringLiteral("Claude · MCP activity 11/20/2025 14:02"));

    // The widgets read "now" from this clock, which stands still unless it is advanced.
    auto clock = std::make_shared<ManualClock>(now);
    for (const auto &[language, earlier, thisYear] :
         {std::tuple{AppLanguage::english, "Last 11/20/2025", "Last 12/17 14:02"},
          std::tuple{AppLanguage::thai, "ล่าสุด 20/11/2025", "ล่าสุด 17/12 14:02"},
          std::tuple{AppLanguage::chinese, "最近 2025/11/20", "最近 12/17 14:02"}}) {
        QWidget page;
        setLocalizationScope(&page, language);
        // The page's scope decides the language of the line. Both are on the stack and the line is
        // declared after the page, so it is destroyed first; a child still held when its parent
        // goes would be deleted by the parent.
        ProfileLastActivityInline old(lastYear, clock, &page);
        EXPECT_EQ(old.label(), QString::fromUtf8(earlier));
        // What the narrow label leaves out is still to be had: the tooltip gives the whole date
        // and the time to the second.
        EXPECT_TRUE(old.toolTip().contains(QStringLiteral("2025-11-20 14:02:00"))) << old.toolTip().toStdString();
        ProfileLastActivityInline recent(yesterday, clock, &page);
        EXPECT_EQ(recent.label(), QString::fromUtf8(thisYear));
    }
}

// The client's default name joins the sentence as the language writes it:
// no blank between two Chinese words, a blank beside a Latin name.
TEST_F(PresencePresentation, TheDefaultClientJoinsTheSentenceOfEachLanguage) {
    // The characters that meet decide about the blank, not whether the name is the default one.
    // "智能助手" is a given name and joins without a blank just as the default "AI 客户端" does, while
    // "ChatGPT" keeps one.
    const struct {
        AppLanguage language;
        QString client;
        const char *detail;
    } cases[] = {
        {AppLanguage::chinese, QString(), "AI 客户端已连接"},
        {AppLanguage::chinese, QStringLiteral("ChatGPT"), "ChatGPT 已连接"},
        {AppLanguage::chinese, QStringLiteral("智能助手"), "智能助手已连接"},
        {AppLanguage::thai, QString(), "AI client เชื่อมต่อแล้ว"},
        {AppLanguage::english, QString(), "AI client connected"},
    };
    for (const auto &c : cases) {
        QWidget context;
        setLocalizationScope(&context, c.language);
        // No "now" is passed. With no last activity the sentence ends after the connection, so the
        // result does not depend on the day of the run.
        EXPECT_EQ(localizedPresenceDetail(&context, profile(TunnelProfileState::ready, true, false, c.client, std::nullopt)),
                  QString::fromUtf8(c.detail));
    }
}

TEST_F(PresencePresentation, ColoursFollowTheThemeAndOfflineIsMuted) {
    // QColor built from a plain RGB number is opaque, so these comparisons also demand full alpha.
    // Only the offline colour below is let through with less.
    EXPECT_EQ(presenceStatusColor(AppTheme::light(), TunnelPresenceState::ready), QColor(0x147A43));
    EXPECT_EQ(presenceStatusColor(AppTheme::dark(), TunnelPresenceState::ready), QColor(0x6FD99A));
    EXPECT_EQ(presenceStatusColor(AppTheme::light(), TunnelPresenceState::attention), QColor(0xB3261E));
    EXPECT_EQ(presenceStatusColor(AppTheme::dark(), TunnelPresenceState::aiActive), QColor(0xD6A7FF));
    for (const AppTheme *theme : {&AppTheme::light(), &AppTheme::dark()}) {
        const QColor offline = presenceStatusColor(*theme, TunnelPresenceState::offline);
        // rgb() leaves the alpha out, so the hue is compared here and the muting by itself on the
        // next line. The tolerance covers alpha kept in eight bits: 0.72 of 255 rounds to 184,
        // which reads back as about 0.7216.
        EXPECT_EQ(offline.rgb(), theme->onSurfaceVariant.rgb());
        EXPECT_NEAR(offline.alphaF(), 0.72, 0.01);
    }
}

TEST_F(PresencePresentation, ChipAndInlineShowTheClockTexts) {
    auto clock = std::make_shared<ManualClock>(local(2026, 3, 4, 12, 0, 0));
    // A chip without a moment still shows a label, a second line and a tooltip, and is not
    // highlighted; the chip with a moment below is.
    ProfileLastActivityChip none(std::nullopt, false, clock);
    EXPECT_EQ(none.label(), QStringLiteral("Last --:--:--"));
    EXPECT_EQ(none.secondaryText(), QStringLiteral("No activity yet"));
    EXPECT_FALSE(none.highlighted());
    EXPECT_TRUE(none.toolTip().contains(QStringLiteral("No AI activity has been detected yet.")));

    ProfileLastActivityChip some(local(2026, 3, 4, 11, 58, 0), false, clock);
    EXPECT_EQ(some.label(), QStringLiteral("Last 11:58:00"));
    EXPECT_EQ(some.secondaryText(), QStringLiteral("2m ago"));
    EXPECT_TRUE(some.highlighted());
    // Differs from the chip before it in the second argument alone, so the smaller width comes
    // from the compact form and not from a shorter text.
    ProfileLastActivityChip compact(local(2026, 3, 4, 11, 58, 0), true, clock);
    EXPECT_LT(compact.sizeHint().width(), some.sizeHint().width());

    // The day before the clock's, so the label has the date and no seconds, while the tooltip
    // keeps them.
    ProfileLastActivityInline line(local(2026, 3, 3, 8, 1, 0), clock);
    EXPECT_EQ(line.label(), QStringLiteral("Last 3/3 08:01"));
    EXPECT_TRUE(line.toolTip().contains(QStringLiteral("Last AI activity: 2026-03-03 08:01:00")));
}

// On a Thai or Chinese page the chip and the inline line word their texts in
// that language around the same clock figures.
TEST_F(PresencePresentation, ChipAndInlineSpeakThePageLanguage) {
    auto clock = std::make_shared<ManualClock>(local(2026, 3, 4, 12, 0, 0));
    // The figures are the same in both languages: 11:58 against the clock's 12:00 is two minutes,
    // and the tooltip's date stays ISO. The punctuation around them is the language's own, as the
    // wide colon in the Chinese tooltip.
    const struct {
        AppLanguage language;
        QString noneLabel;
        QString noneSecondary;
        QString noneTooltip;
        QString someLabel;
        QString someSecondary;
        QString lineTooltip;
    } cases[] = {
        {AppLanguage::thai, QStringLiteral("ล่าสุด --:--:--"), QStringLiteral("ยังไม่มีกิจกรรม"),
         QStringLiteral("ยังไม่พบกิจกรรมของ AI"), QStringLiteral("ล่าสุด 11:58:00"), QStringLiteral("2 นาทีที่แล้ว"),
         QStringLiteral("กิจกรรม AI ล่าสุด: 2026-03-03 08:01:00")},
        {AppLanguage::chinese, QStringLiteral("最近 --:--:--"), QStringLiteral("暂无活动"), QStringLiteral("尚未检测到 AI 活动。"),
         QStringLiteral("最近 11:58:00"), QStringLiteral("2 分钟前"), QStringLiteral("最近一次 AI 活动：2026-03-03 08:01:00")},
    };
    for (const auto &c : cases) {
        // Both languages run through the same lines, so a failure names its row by the label.
        SCOPED_TRACE(c.noneLabel.toStdString());
        QWidget page;
        setLocalizationScope(&page, c.language);
        ProfileLastActivityChip none(std::nullopt, false, clock, &page);
        EXPECT_EQ(none.label(), c.noneLabel);
        EXPECT_EQ(none.secondaryText(), c.noneSecondary);
        EXPECT_TRUE(none.toolTip().contains(c.noneTooltip));
        ProfileLastActivityChip some(local(2026, 3, 4, 11, 58, 0), false, clock, &page);
        EXPECT_EQ(some.label(), c.someLabel);
        EXPECT_EQ(some.secondaryText(), c.someSecondary);
        ProfileLastActivityInline line(local(2026, 3, 3, 8, 1, 0), clock, &page);
        EXPECT_TRUE(line.toolTip().contains(c.lineTooltip)) << line.toolTip().toStdString();
    }
}

} // namespace
} // namespace vendrel
