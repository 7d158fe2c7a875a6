/*
 * Checks the JSON files that hold the theme, the language and the last shown profile, and the
 * conversions between their values and text. The reading tests go through tables: put writes or
 * removes the file, and a synchronous load must give the expected value. Unusable content never
 * raises on a load; it gives the system theme, the locale's language or no profile name. Saves are
 * compared by their exact bytes, and a save that fails must leave the earlier file and its value
 * in place.
 */
#include "services/settings/activity_preference_service.h"
#include "services/settings/language_preference_service.h"
#include "services/settings/theme_preference_service.h"

#include "core/storage/atomic_file.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <optional>

using namespace vendrel;

namespace {

class PreferenceServicesTest : public testing::Test {
protected:
    // Declared before the paths because members are built in this order: the temporary data folder
    // has to be in effect when AppPaths::current() is called.
    test::TemporaryAppData data;
    AppPaths paths = AppPaths::current();

    QString file(const QString &name) const { return data.dataRoot() + "/" + name; }
    // Writes the file's content, or removes the file for none.
    void put(const QString &name, const std::optional<QByteArray> &content) {
        // Removed even when new content follows, so no row can see the file of the row before it.
        QFile::remove(file(name));
        if (content) {
            test::writeAll(file(name), *content);
        }
    }
};

} // namespace

TEST_F(PreferenceServicesTest, ThemeReading) {
    struct Case {
        std::optional<QByteArray> content;
        ThemePreference expected;
    };
    // The value must match exactly: "Dark" and " dark" are not corrected but read as system. The
    // row without its closing brace holds a readable "dark", yet the file counts as a whole, so it
    // gives system too.
    const Case cases[] = {
        {std::nullopt, ThemePreference::system},
        {R"({"themeMode":"dark"})", ThemePreference::dark},
        {R"({"themeMode":"light","other":1})", ThemePreference::light},
        {R"({"themeMode":"system"})", ThemePreference::system},
        {R"({"themeMode":"Dark"})", ThemePreference::system},
        {R"({"themeMode":" dark"})", ThemePreference::system},
        {R"({"themeMode":2})", ThemePreference::system},
        {R"({"themeMode":null})", ThemePreference::system},
        {R"({})", ThemePreference::system},
        {R"(["dark"])", ThemePreference::system},
        {R"({"themeMode":"dark")", ThemePreference::system},
        {"", ThemePreference::system},
    };
    // One service reads all rows, so loadSync has to go to the file each time; a remembered value
    // would fail at the first row that expects another.
    const ThemePreferenceService service(paths);
    for (const Case &c : cases) {
        put(ThemePreferenceService::fileName(), c.content);
        EXPECT_EQ(service.loadSync(), c.expected) << c.content.value_or("<missing>").toStdString();
    }
}

TEST_F(PreferenceServicesTest, ThemeSaveWritesCompactObjectAndReadsBack) {
    const ThemePreferenceService service(paths);
    test::runTask(service.save(ThemePreference::dark));
    // The name is written out here instead of taken from fileName(), so a renamed file, which
    // would lose the settings users have saved, fails the test.
    EXPECT_EQ(test::readAll(file("appearance.json")), QByteArray(R"({"themeMode":"dark"})"));
    EXPECT_EQ(service.loadSync(), ThemePreference::dark);
    test::runTask(service.save(ThemePreference::light));
    EXPECT_EQ(service.loadSync(), ThemePreference::light);
    // A finished save leaves no temporary file behind.
    EXPECT_FALSE(QFileInfo::exists(file("appearance.json.tmp")));
}

TEST_F(PreferenceServicesTest, FailedWriteRaisesAndKeepsTheOldFile) {
    const ThemePreferenceService service(paths);
    test::runTask(service.save(ThemePreference::dark));
    // A folder under the temporary file's name cannot be opened for writing, so the save fails
    // before it reaches the real file.
    QDir().mkpath(file("appearance.json.tmp"));
    EXPECT_THROW(test::runTask(service.save(ThemePreference::light)), std::runtime_error);
    EXPECT_EQ(service.loadSync(), ThemePreference::dark);
}

TEST_F(PreferenceServicesTest, LanguageReadingWithTheLocaleDefault) {
    struct Case {
        std::optional<QByteArray> content;
        const char *locale;
        AppLanguage expected;
    };
    // A number or null as the language counts as no usable file and asks the locale, but an object
    // without the member gives English. Among the codes, "zh", "zh-cn" and "zh-hans" are accepted
    // in any case, while "zh-tw" and "zh_CN" give English even on a Chinese system. Blanks are not
    // trimmed, so " th" is English as well.
    const Case cases[] = {
        // No usable file: the system's language.
        {std::nullopt, "th_TH", AppLanguage::thai},
        {std::nullopt, "zh_Hant_TW", AppLanguage::chinese},
        {std::nullopt, "en_US", AppLanguage::english},
        {std::nullopt, "TH", AppLanguage::thai},
        {std::nullopt, "C", AppLanguage::english},
        {"not json", "th_TH", AppLanguage::thai},
        {R"(["th"])", "zh_CN", AppLanguage::chinese},
        {R"({"language":7})", "th_TH", AppLanguage::thai},
        {R"({"language":null})", "zh_TW", AppLanguage::chinese},
        // A readable file decides, even without a language.
        {R"({})", "th_TH", AppLanguage::english},
        {R"({"language":"th"})", "en_US", AppLanguage::thai},
        {R"({"language":"ZH-Hans"})", "en_US", AppLanguage::chinese},
        {R"({"language":"zh-cn"})", "en_US", AppLanguage::chinese},
        {R"({"language":"zh"})", "en_US", AppLanguage::chinese},
        {R"({"language":"zh-tw"})", "zh_TW", AppLanguage::english},
        {R"({"language":"zh_CN"})", "zh_CN", AppLanguage::english},
        {R"({"language":" th"})", "th_TH", AppLanguage::english},
        {R"({"language":"en"})", "th_TH", AppLanguage::english},
    };
    for (const Case &c : cases) {
        put(LanguagePreferenceService::fileName(), c.content);
        const QString locale = QString::fromLatin1(c.locale);
        // The locale comes from a function passed to the service, so the rows do not depend on the
        // language of the machine. The lambda holds its own copy of the string.
        const LanguagePreferenceService service(paths, [locale] { return locale; });
        EXPECT_EQ(service.loadSync(), c.expected)
            << c.content.value_or("<missing>").toStdString() << " on " << c.locale;
    }
}

TEST_F(PreferenceServicesTest, LanguageSaveStoresTheCode) {
    // The locale is English, so reading back Thai or Chinese shows that the value came from the
    // file and not from the default.
    const LanguagePreferenceService service(paths, [] { return QStringLiteral("en_US"); });
    test::runTask(service.save(AppLanguage::thai));
    EXPECT_EQ(test::readAll(file("language.json")), QByteArray(R"({"language":"th"})"));
    EXPECT_EQ(service.loadSync(), AppLanguage::thai);
    test::runTask(service.save(AppLanguage::chinese));
    EXPECT_EQ(service.loadSync(), AppLanguage::chinese);
}

TEST_F(PreferenceServicesTest, ActivityLastProfile) {
    struct Case {
        std::optional<QByteArray> content;
        std::optional<QString> expected;
    };
    // Outer blanks are trimmed, and a name of blanks alone gives no value instead of an empty
    // string. A bare JSON string is refused even though it is a name, because the file must hold
    // an object.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {R"({"lastProfileName":"beta"})", "beta"},
        {R"({"lastProfileName":"  beta  "})", "beta"},
        {R"({"lastProfileName":"   "})", std::nullopt},
        {R"({"lastProfileName":5})", std::nullopt},
        {R"({"lastProfileName":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"("beta")", std::nullopt},
        {"{", std::nullopt},
    };
    const ActivityPreferenceService service(paths);
    for (const Case &c : cases) {
        put(ActivityPreferenceService::fileName(), c.content);
        EXPECT_EQ(service.loadLastProfileNameSync(), c.expected) << c.content.value_or("<missing>").toStdString();
    }
}

TEST_F(PreferenceServicesTest, ActivitySaveTrimsAndIgnoresBlankNames) {
    const ActivityPreferenceService service; // the current data directory
    test::runTask(service.saveLastProfileName("   "));
    // Nothing has created the data folder at this point, so its absence shows that the blank name
    // was turned away before any folder was made.
    EXPECT_FALSE(QFileInfo::exists(data.dataRoot())) << "a blank name must not touch the disk";

    test::runTask(service.saveLastProfileName("  alpha  "));
    EXPECT_EQ(test::readAll(file("activity-view.json")), QByteArray(R"({"lastProfileName":"alpha"})"));
    // Once a name is stored, a blank one must not clear it: the next load still gives "alpha".
    test::runTask(service.saveLastProfileName("\t "));
    EXPECT_EQ(service.loadLastProfileNameSync(), QString("alpha"));
}

// A profile name longer than the preference's reader reads is not written:
// the Activity page opens on the profile last saved.
TEST_F(PreferenceServicesTest, ActivitySaveOfANameItsReaderWouldRefuseKeepsTheFile) {
    const ActivityPreferenceService service(paths);
    test::runTask(service.saveLastProfileName("alpha"));
    const QByteArray before = test::readAll(file("activity-view.json"));
    try {
        // The name alone takes up the whole limit. The braces, the member name, the colon and the
        // quotes add 22 bytes, so the text is 22 bytes too long.
        test::runTask(service.saveLastProfileName(QString(kMaximumStateFileBytes, u'p')));
        // Records the failure and goes on, so the checks of the file after the try block still
        // run.
        ADD_FAILURE() << "the save did not fail";
    } catch (const StateFileTooLargeError &error) {
        EXPECT_STREQ(error.what(), "activity-view.json is larger than 1 MiB, so it was not saved.");
    }
    EXPECT_EQ(test::readAll(file("activity-view.json")), before);
    EXPECT_EQ(service.loadLastProfileNameSync(), QString("alpha"));
}

TEST(AppPreferencesTest, ThemeNamesAndStorage) {
    struct Case {
        ThemePreference theme;
        const char *storage;
        const char *label;
    };
    const Case cases[] = {{ThemePreference::system, "system", "System"},
                          {ThemePreference::light, "light", "Light"},
                          {ThemePreference::dark, "dark", "Dark"}};
    for (const Case &c : cases) {
        EXPECT_EQ(ThemePreferenceLabel::storageValue(c.theme), c.storage);
        EXPECT_EQ(ThemePreferenceLabel::label(c.theme), c.label);
        // Reading the stored text must lead back to the same theme, or a saved choice would be
        // lost at the next start.
        EXPECT_EQ(ThemePreferenceLabel::fromStorage(QString(c.storage)), c.theme);
    }
    EXPECT_EQ(ThemePreferenceLabel::fromStorage(std::nullopt), ThemePreference::system);
    // Theme names are matched with case, unlike the language codes below, where "TH" is read as
    // Thai.
    EXPECT_EQ(ThemePreferenceLabel::fromStorage(QString("LIGHT")), ThemePreference::system);
}

TEST(AppPreferencesTest, LanguageCodesNamesAndLocales) {
    EXPECT_EQ(AppLanguageInfo::code(AppLanguage::english), "en");
    EXPECT_EQ(AppLanguageInfo::code(AppLanguage::thai), "th");
    EXPECT_EQ(AppLanguageInfo::code(AppLanguage::chinese), "zh");
    EXPECT_EQ(AppLanguageInfo::nativeName(AppLanguage::english), "English");
    EXPECT_EQ(AppLanguageInfo::nativeName(AppLanguage::thai), QString::fromUtf8("ไทย"));
    EXPECT_EQ(AppLanguageInfo::nativeName(AppLanguage::chinese), QString::fromUtf8("中文"));
    EXPECT_EQ(AppLanguageInfo::fromCode(std::nullopt), AppLanguage::english);
    EXPECT_EQ(AppLanguageInfo::fromCode(QString("TH")), AppLanguage::thai);

    struct Case {
        const char *locale;
        AppLanguage expected;
    };
    // The start of the name decides, without regard to case: "thai" counts as Thai because it
    // begins with "th", while "en_TH" is English although its region is Thailand. A leading blank
    // is not skipped, so " th_TH" falls to English, as do an empty name and other languages.
    const Case cases[] = {{"th_TH", AppLanguage::thai},         {"zh_Hant_TW", AppLanguage::chinese},
                          {"ZH-CN", AppLanguage::chinese},      {"thai", AppLanguage::thai},
                          {"en_TH", AppLanguage::english},      {"", AppLanguage::english},
                          {" th_TH", AppLanguage::english},     {"de_DE", AppLanguage::english}};
    for (const Case &c : cases) {
        EXPECT_EQ(AppLanguageInfo::fromLocaleName(c.locale), c.expected) << c.locale;
    }
}
