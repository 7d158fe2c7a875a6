#include "ui_foundation/localized_dates.h"

#include "ui_foundation/app_localizations.h"
#include "ui_foundation/localized_text.h"

#include <QObject>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

// Fields are left out of the locale's own formats with the separator that
// belongs to them; letters that belong to a field (日, 年, ที่) stay with it.
TEST(LocalizedDatesTest, FieldsLeaveTheLocalesFormatsWithTheirOwnSeparators) {
    const QDate date(2026, 3, 4);
    const struct {
        const char *locale;
        const char *dayMonth;
        const char *shortMonth;
        const char *monthYearLong;
    } cases[] = {
        {"en_US", "3/4", "Mar", "March 2026"},
        {"en_GB", "04/03", "Mar", "March 2026"},
        {"th_TH", "4/3", "มี.ค.", "มีนาคม 2026"},
        {"zh_CN", "3/4", "3月", "2026年3月"},
        {"zh_TW", "3/4", "3月", "2026年3月"},
        {"de_DE", "04.03", "Mär", "März 2026"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        const LocalizedDates dates{QLocale(QString::fromLatin1(c.locale))};
        EXPECT_EQ(dates.dayMonth(date), QString::fromUtf8(c.dayMonth));
        EXPECT_EQ(dates.shortMonth(date), QString::fromUtf8(c.shortMonth));
        EXPECT_EQ(dates.monthYearLong(date), QString::fromUtf8(c.monthYearLong));
    }
    EXPECT_EQ(LocalizedDates::withoutFields(QStringLiteral("yyyy年M月d日dddd"), QStringLiteral("d")),
              QString::fromUtf8("yyyy年M月"));
    EXPECT_EQ(LocalizedDates::withoutFields(QStringLiteral("dddd 'the' d MMMM yyyy"), QStringLiteral("d")),
              QStringLiteral("MMMM yyyy"));
}

// The window's language decides, never the machine's locale.
TEST(LocalizedDatesTest, TheScopesLanguageChoosesTheLocale) {
    const QDate date(2026, 12, 31);
    const struct {
        AppLanguage language;
        const char *dayMonth;
        const char *shortDate;
    } cases[] = {
        // The year in full: a Thai reader takes "26" for no era in
        // particular.
        {AppLanguage::english, "12/31", "12/31/2026"},
        {AppLanguage::thai, "31/12", "31/12/2026"},
        {AppLanguage::chinese, "12/31", "2026/12/31"},
    };
    const QLocale machine = QLocale();
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    for (const auto &c : cases) {
        QObject page;
        setLocalizationScope(&page, c.language);
        const LocalizedDates dates = LocalizedDates::of(&page);
        EXPECT_EQ(dates.dayMonth(date), QString::fromUtf8(c.dayMonth));
        EXPECT_EQ(dates.shortDate(date), QString::fromUtf8(c.shortDate));
    }
    QLocale::setDefault(machine);
    EXPECT_EQ(LocalizedDates::of(nullptr).dayMonth(date), QStringLiteral("12/31"));
    EXPECT_EQ(LocalizedDates::isoDate(QDate(987, 7, 8)), QStringLiteral("0987-07-08"));
}

} // namespace
} // namespace vendrel
