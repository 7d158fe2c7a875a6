/*
 * Checks the localisation lookup and the string tables built into the program. One group of tests
 * calls AppLocalizations as a view would: by key, with placeholder values, by locale and by widget
 * scope. The other group walks the English keys and holds the Thai and Chinese texts against them
 * for keys, placeholders, product names, punctuation and missed translations. The parsed tables
 * cannot show a key written twice, so a helper also reads the embedded JSON directly.
 */
#include "ui_foundation/app_localizations.h"

#include "core/json.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>

using namespace vendrel;

namespace {

// The table tests loop over this list, so a further language is covered by them only once it is
// added here.
const QList<AppLanguage> kAllLanguages{AppLanguage::english, AppLanguage::thai, AppLanguage::chinese};

// The placeholder names of a text, e.g. {"count", "profile"}.
QSet<QString> placeholdersOf(const QString &text) {
    // The capture group leaves the braces out, so "Feed: {url}" yields "url". Empty braces do not
    // match, since at least one word character is needed.
    static const QRegularExpression pattern(QStringLiteral("\\{(\\w+)\\}"));
    QSet<QString> names;
    for (const QRegularExpressionMatch &match : pattern.globalMatch(text)) {
        names.insert(match.captured(1));
    }
    // A set drops order and repeats, so a translation may move a placeholder or use it twice and
    // still compare equal.
    return names;
}

// Every key as written in each table of the embedded file, duplicates
// included (a parsed object would keep only one of them).
std::map<std::string, QStringList> rawTableKeys() {
    AppLocalizations::keys(AppLanguage::english); // registers the embedded resource
    QFile file(QStringLiteral(":/localizations/strings.json"));
    // This check does not stop the helper. If the file fails to open, the text stays empty and the
    // parse below throws.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string text = file.readAll().toStdString();
    std::map<std::string, QStringList> keys;
    std::string table;
    // The depth tells the two levels of keys apart: in {"en": {"overview": "Overview"}} the parser
    // reports "en" at depth 1 and "overview" at depth 2. The depth 1 key is kept in table, because
    // the keys that follow belong to it until the next one.
    Json::parser_callback_t collect = [&](int depth, Json::parse_event_t event, Json &parsed) {
        if (event == Json::parse_event_t::key && depth == 1) {
            table = parsed.get<std::string>();
        } else if (event == Json::parse_event_t::key && depth == 2) {
            // Appending keeps file order and repeats. A whole table written twice would add to the
            // same list, so its keys would show up as duplicates too.
            keys[table].append(QString::fromStdString(parsed.get<std::string>()));
        }
        // Returning true makes the parser keep the element; false would discard it.
        return true;
    };
    // The parse is run for its callback alone; the resulting object is not used.
    [[maybe_unused]] const Json parsed = Json::parse(text, collect);
    return keys;
}

} // namespace

TEST(AppLocalizationsTest, EmbeddedTablesAreRead) {
    EXPECT_EQ(AppLocalizations::loadError(), QString());
    // The table tests loop over these keys, and with an empty list such loops would pass without
    // checking a thing.
    EXPECT_FALSE(AppLocalizations::keys(AppLanguage::english).isEmpty());
}

TEST(AppLocalizationsTest, LooksUpTheLanguageTable) {
    EXPECT_EQ(AppLocalizations(AppLanguage::english).t("overview"), "Overview");
    // The expected texts are UTF-8 literals, which QString decodes as such when comparing, so this
    // source file has to stay in UTF-8.
    EXPECT_EQ(AppLocalizations(AppLanguage::thai).t("overview"), "ภาพรวม");
    EXPECT_EQ(AppLocalizations(AppLanguage::chinese).t("overview"), "概览");
    EXPECT_EQ(AppLocalizations(AppLanguage::chinese).t("tunnelProfileLabel", {{"profile", "alpha-mcp"}}),
              "Tunnel 配置文件：alpha-mcp");
    EXPECT_EQ(AppLocalizations(AppLanguage::thai).t("pid"), "PID");
}

TEST(AppLocalizationsTest, UnknownKeyGivesTheKeyItself) {
    for (AppLanguage language : {AppLanguage::english, AppLanguage::thai, AppLanguage::chinese}) {
        const AppLocalizations l10n(language);
        EXPECT_EQ(l10n.t("noSuchKey"), "noSuchKey");
        // Passing a value that the text has no placeholder for changes nothing.
        EXPECT_EQ(l10n.t("noSuchKey", {{"count", 3}}), "noSuchKey");
        EXPECT_EQ(l10n.t("{count} left", {{"count", 3}}), "3 left") << "an unknown key is still a template";
    }
}

TEST(AppLocalizationsTest, UnsupportedLocaleUsesEnglish) {
    // Both the reported language and the looked-up text are checked, so a fallback that changed
    // only one of them would be noticed.
    EXPECT_EQ(AppLocalizations(QLocale(QLocale::French, QLocale::France)).language(), AppLanguage::english);
    EXPECT_EQ(AppLocalizations(QLocale(QLocale::French, QLocale::France)).t("overview"), "Overview");
    EXPECT_EQ(AppLocalizations(QLocale(QLocale::Thai, QLocale::Thailand)).t("overview"), "ภาพรวม");
    EXPECT_EQ(AppLocalizations().t("overview"), "Overview");
}

TEST(AppLocalizationsTest, ReplacesPlaceholdersInTheOrderGiven) {
    const AppLocalizations english(AppLanguage::english);
    EXPECT_EQ(english.t("consoleCatchingUp", {{"queued", 12}, {"profile", "alpha-mcp"}}),
              "CATCHING UP · 12 queued · alpha-mcp");
    // Missing values leave their placeholder; a null value gives an empty text.
    EXPECT_EQ(english.t("projectsCount"), "{count} projects");
    // An invalid QVariant counts as a given value: "{count}" goes but the blank after it stays,
    // hence the leading blank in the expected text.
    EXPECT_EQ(english.t("projectsCount", {{"count", QVariant()}}), " projects");
    EXPECT_EQ(english.t("projectsCount", {{"other", 5}}), "{count} projects");
    // Each value works on the text built so far: a client name holding
    // "{time}" has that part replaced by the later time value too, while a
    // time holding "{client}" stays as it is.
    EXPECT_EQ(english.t("presenceActiveDetail", {{"client", "Bot {time}"}, {"time", "now"}}),
              "Bot now · MCP activity now");
    // The client step gives "Bot · MCP activity {time}", then the time step puts in "{client}".
    // The client step is already over by then, so that text remains.
    EXPECT_EQ(english.t("presenceActiveDetail", {{"client", "Bot"}, {"time", "{client}"}}),
              "Bot · MCP activity {client}");
    // Every occurrence is replaced; the placeholder name is matched exactly.
    EXPECT_EQ(english.t("{a}-{a}-{A}", {{"a", "x"}}), "x-x-{A}");
}

TEST(AppLocalizationsTest, ValuesOfAnyKindAreWrittenPlainly) {
    const AppLocalizations english(AppLanguage::english);
    struct Case {
        QVariant value;
        QString expected;
    };
    // The large number does not fit in 32 bits and must come out without digit grouping. Braces
    // and markup inside a value stay as they are, as "b" is not among the names passed. A null
    // string and an invalid QVariant both give an empty text.
    const QList<Case> cases{
        {QVariant(42), "42"},
        {QVariant(qint64(12345678901)), "12345678901"},
        {QVariant(-7), "-7"},
        {QVariant(1.5), "1.5"},
        {QVariant(true), "true"},
        {QVariant(QString("a {b} <i>c</i>")), "a {b} <i>c</i>"},
        {QVariant(QString()), ""},
        {QVariant(), ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(english.t("availableCount", {{"count", c.value}}), c.expected + " available") << c.value.typeName();
    }
}

TEST(AppLocalizationsTest, NormalisesLocalesToTableLanguages) {
    struct Case {
        const char *name;
        AppLanguage expected;
    };
    // The names mix underscores and hyphens, with and without script and region. Each Chinese
    // form, Traditional script included, leads to the one Chinese table; other languages, an empty
    // name and malformed names end at English.
    const QList<Case> cases{
        {"th_TH", AppLanguage::thai},
        {"th", AppLanguage::thai},
        {"th-TH", AppLanguage::thai},
        {"zh", AppLanguage::chinese},
        {"zh_CN", AppLanguage::chinese},
        {"zh-Hans", AppLanguage::chinese},
        {"zh_TW", AppLanguage::chinese},
        {"zh_Hant_HK", AppLanguage::chinese},
        {"en_US", AppLanguage::english},
        {"en_GB", AppLanguage::english},
        {"fr_FR", AppLanguage::english},
        {"ja_JP", AppLanguage::english},
        {"C", AppLanguage::english},
        {"", AppLanguage::english},
        {"not a locale", AppLanguage::english},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(AppLocalizations::languageForName(c.name), c.expected) << c.name;
    }
    EXPECT_TRUE(AppLocalizations::isSupported(QLocale(QLocale::English, QLocale::UnitedKingdom)));
    EXPECT_TRUE(AppLocalizations::isSupported(QLocale(QLocale::Thai, QLocale::Thailand)));
    EXPECT_TRUE(AppLocalizations::isSupported(QLocale(QLocale::Chinese, QLocale::Taiwan)));
    EXPECT_FALSE(AppLocalizations::isSupported(QLocale(QLocale::German, QLocale::Germany)));
    EXPECT_EQ(AppLocalizations(AppLanguage::thai).languageCode(), "th");
    // The locale given back is that of the table, in Simplified script, even though names such as
    // zh_TW are mapped to it as well.
    EXPECT_EQ(AppLocalizations(AppLanguage::chinese).locale().script(), QLocale::SimplifiedHanScript);
}

TEST(AppLocalizationsTest, ViewsFindTheNearestScope) {
    QWidget outside;
    // A widget with no scope on itself or above it gets English, and so does a null widget.
    EXPECT_EQ(AppLocalizations::of(&outside).language(), AppLanguage::english);
    EXPECT_EQ(l10n(nullptr).t("overview"), "Overview");

    QWidget root;
    AppLocalizations::setScopeLanguage(&root, AppLanguage::thai);
    // The button sits two levels below the scope, so the lookup has to climb past a page that has
    // none of its own. Both widgets belong to root and are deleted with it.
    auto *page = new QWidget(&root);
    auto *button = new QWidget(page);
    EXPECT_EQ(l10n(button).t("overview"), "ภาพรวม");
    EXPECT_EQ(AppLocalizations::of(&root).language(), AppLanguage::thai);

    // A nested scope wins over the outer one, and a change is seen at once.
    AppLocalizations::setScopeLanguage(page, AppLanguage::chinese);
    // The same button now resolves to the page's language, since the page is nearer than root.
    EXPECT_EQ(l10n(button).t("overview"), "概览");
    AppLocalizations::setScopeLanguage(&root, AppLanguage::english);
    EXPECT_EQ(l10n(&root).t("overview"), "Overview");
}

TEST(AppLocalizationsTableTest, ThreeTablesOfTheSameUniqueKeysInTheSameOrder) {
    const std::map<std::string, QStringList> raw = rawTableKeys();
    // An assertion rather than an expectation: the at() calls below throw when a table is absent,
    // so a wrong count ends the test here.
    ASSERT_EQ(raw.size(), 3u);
    const QStringList english = raw.at("en");
    // The exact count has to be changed along with the tables whenever a key is added or removed.
    EXPECT_EQ(english.size(), 383);
    EXPECT_EQ(QSet<QString>(english.begin(), english.end()).size(), english.size()) << "a key is written twice";
    // Comparing lists checks order as well as content, so a key inserted at another position in
    // one table fails.
    EXPECT_EQ(raw.at("th"), english);
    EXPECT_EQ(raw.at("zh"), english);
    for (AppLanguage language : kAllLanguages) {
        // The parsed tables must give the keys in file order too, not sorted.
        EXPECT_EQ(AppLocalizations::keys(language), english);
    }
    static const QRegularExpression lowerCamel(QStringLiteral("^[a-z][A-Za-z0-9]*$"));
    for (const QString &key : english) {
        EXPECT_TRUE(lowerCamel.match(key).hasMatch()) << key.toStdString();
    }
}

TEST(AppLocalizationsTableTest, EveryTextIsPresentAndKeepsItsPlaceholders) {
    const QSet<QString> knownNames{"count", "query",   "visible", "total", "profile", "queued",
                                   "project", "version", "name",  "tool",  "url",     "preview",
                                   "client",  "time",    "id",    "autoStart", "autoRestart", "pid",
                                   "date",    "platform", "profiles", "reason", "shown"};
    for (const QString &key : AppLocalizations::keys(AppLanguage::english)) {
        // Dereferencing without a check relies on the key having come from the English table
        // itself.
        const QString english = *AppLocalizations::tableText(AppLanguage::english, key);
        const QSet<QString> names = placeholdersOf(english);
        // With a set as its argument, contains() asks whether every name is among the known ones;
        // a text without placeholders passes. A new placeholder name has to be added to the list
        // above.
        EXPECT_TRUE(knownNames.contains(names)) << key.toStdString();
        for (AppLanguage language : kAllLanguages) {
            const std::optional<QString> text = AppLocalizations::tableText(language, key);
            // Stops the whole test at the first missing text, because the lines below dereference
            // it.
            ASSERT_TRUE(text.has_value()) << key.toStdString();
            EXPECT_FALSE(text->trimmed().isEmpty()) << key.toStdString() << " " << AppLanguageInfo::code(language).toStdString();
            EXPECT_EQ(*text, text->trimmed()) << key.toStdString() << " has blanks around it";
            EXPECT_EQ(placeholdersOf(*text), names) << key.toStdString() << " " << AppLanguageInfo::code(language).toStdString();
        }
    }
}

TEST(AppLocalizationsTableTest, TranslationsKeepProductNamesAndChinesePunctuation) {
    const QStringList productNames{"Vendrel", "Serena", "tunnel-client", "uv", "MCP", "ChatGPT", "YAML"};
    // Catches an ASCII colon before a placeholder: "Feed: {url}" matches, while "Feed：{url}" with
    // the full-width colon does not.
    const QRegularExpression halfWidthColon(QStringLiteral(":\\s*\\{"));
    for (const QString &key : AppLocalizations::keys(AppLanguage::english)) {
        const QString english = *AppLocalizations::tableText(AppLanguage::english, key);
        const QString thai = *AppLocalizations::tableText(AppLanguage::thai, key);
        const QString chinese = *AppLocalizations::tableText(AppLanguage::chinese, key);
        for (const QString &product : productNames) {
            // The lookarounds reject only Latin letters as neighbours. "uv" inside a longer Latin
            // word is not counted, but a name directly beside Thai or Chinese characters is.
            const QRegularExpression word("(?<![A-Za-z])" + QRegularExpression::escape(product) + "(?![A-Za-z])");
            // Counts are compared, not mere presence, so a name dropped once from a text that has
            // it twice is noticed, and so is one added.
            const qsizetype count = english.count(word);
            EXPECT_EQ(thai.count(word), count) << key.toStdString() << " " << product.toStdString();
            EXPECT_EQ(chinese.count(word), count) << key.toStdString() << " " << product.toStdString();
        }
        EXPECT_FALSE(chinese.contains(halfWidthColon)) << key.toStdString() << ": " << chinese.toStdString();
        // Looks only at punctuation directly after a Chinese character; a full stop following a
        // Latin word is not matched.
        EXPECT_FALSE(chinese.contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}][,.;?!]"))))
            << key.toStdString() << " uses half-width punctuation after Chinese text: " << chinese.toStdString();
    }
}

TEST(AppLocalizationsTableTest, RowsWrittenOutForThaiAndChinese) {
    struct Row {
        const char *key;
        const char *thai;
        const char *chinese;
    };
    // These rows do two jobs: they pin exact texts, and they are the only source of the exceptions
    // used further down. A text meant to stay in English needs a row here.
    const QList<Row> rows{
        {"overview", "ภาพรวม", "概览"},
        {"tunnelId", "Tunnel ID", "Tunnel ID"},
        {"pid", "PID", "PID"},
        {"serenaMcpUrl", "Serena MCP URL", "Serena MCP URL"},
        {"credentialNameHint", "Production / Team / Personal", "Production / Team / Personal"},
        {"tunnelProfiles", "Tunnel Profiles", "隧道配置文件"},
        {"environmentAi", "Environment & AI", "环境与 AI"},
        {"processConsole", "PROCESS CONSOLE", "进程控制台"},
        {"runtimeApiKey", "Runtime API Key", "运行时 API Key"},
        {"aiClientDefault", "AI client", "AI 客户端"},
        {"tunnelProfileField", "Tunnel profile", "Tunnel 配置文件"},
        {"mcpProjectDefault", "MCP Project", "MCP 项目"},
        {"updateFeedLabel", "Feed: {url}", "Feed：{url}"},
        {"tunnelProfileValue", "Tunnel profile: {profile}", "Tunnel 配置文件：{profile}"},
        {"tunnelProfileLabel", "Tunnel profile: {profile}", "Tunnel 配置文件：{profile}"},
        {"updateFeedDisabled",
         "Update feed ถูกปิดอยู่ ให้กำหนด VENDREL_UPDATE_URL ตอน build หรือผ่าน environment variable",
         "更新 Feed 已禁用。请在构建时设置 VENDREL_UPDATE_URL 或使用环境变量。"},
    };
    // Keys whose translation equals the English text, kept per language because a text may stay
    // English in Thai and yet be translated into Chinese.
    QSet<QString> englishInThai;
    QSet<QString> englishInChinese;
    for (const Row &row : rows) {
        EXPECT_EQ(AppLocalizations(AppLanguage::thai).t(row.key), row.thai) << row.key;
        EXPECT_EQ(AppLocalizations(AppLanguage::chinese).t(row.key), row.chinese) << row.key;
        const QString english = AppLocalizations(AppLanguage::english).t(row.key);
        // The exception is worked out from the row, not declared. "overview" differs from
        // "Overview" in both languages, so it enters neither set and must stay translated.
        if (english == QString::fromUtf8(row.thai)) {
            englishInThai.insert(row.key);
        }
        if (english == QString::fromUtf8(row.chinese)) {
            englishInChinese.insert(row.key);
        }
    }
    // Every other text is translated: an English copy is a missed translation.
    for (const QString &key : AppLocalizations::keys(AppLanguage::english)) {
        const QString english = *AppLocalizations::tableText(AppLanguage::english, key);
        // A key without a row is in neither set, so a new key fails here until both of its
        // translations differ from the English text.
        if (!englishInThai.contains(key)) {
            EXPECT_NE(*AppLocalizations::tableText(AppLanguage::thai, key), english) << "Thai " << key.toStdString();
        }
        if (!englishInChinese.contains(key)) {
            EXPECT_NE(*AppLocalizations::tableText(AppLanguage::chinese, key), english)
                << "Chinese " << key.toStdString();
        }
    }
    EXPECT_EQ(AppLocalizations(AppLanguage::english).t("updateFeedDisabled"),
              "Update feed is disabled. Build with VENDREL_UPDATE_URL or set the environment variable.");
    // Fills two placeholders in a translated text, where the number stands between Chinese words.
    EXPECT_EQ(AppLocalizations(AppLanguage::chinese).t("consoleCatchingUp", {{"queued", 12}, {"profile", "alpha-mcp"}}),
              "正在补齐输出 · 待显示 12 条 · alpha-mcp");
}
