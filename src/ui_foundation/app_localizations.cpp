/*
 * Looks up interface texts in English, Thai or Chinese from tables embedded in the program as
 * JSON. The first lookup reads the tables into one constant, shared copy, which later lookups
 * reuse. A text is sought in the chosen language, then in English, and falls back to its key;
 * after that its {name} placeholders are filled in. The language of a part of the interface
 * travels as a property on the object tree: setScopeLanguage() puts it on a root, and of() finds
 * it from an object below. Loading problems don't throw but are kept for loadError().
 */
#include "ui_foundation/app_localizations.h"

#include "core/json.h"

#include <QFile>
#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QtDebug>

#include <array>

// The generated resource initialiser lives in the global namespace; calling it
// also keeps the embedded tables linked into every program that uses them.
static void initLocalizationResources() { Q_INIT_RESOURCE(localizations); }

namespace vendrel {

namespace {

constexpr const char *kScopeProperty = "vendrelLanguage";
constexpr std::array<AppLanguage, 3> kLanguages{AppLanguage::english, AppLanguage::thai, AppLanguage::chinese};

// Gives a language its place in the arrays of Tables. English has to stay at 0, because t() reads
// that place as its fallback. A further language needs a case here, an entry in kLanguages and
// larger arrays.
std::size_t indexOf(AppLanguage language) {
    switch (language) {
    case AppLanguage::thai:
        return 1;
    case AppLanguage::chinese:
        return 2;
    case AppLanguage::english:
        break;
    }
    return 0;
}

// The keys are listed apart from the texts because a QHash keeps no order, and keys() returns them
// in the order they were read.
struct Tables {
    std::array<QStringList, 3> order;
    std::array<QHash<QString, QString>, 3> text;
    QString error;
};

// Reads the embedded tables: one object per language code, each mapping keys
// to texts in table order.
Tables readTables() {
    // Has to run before the file is opened, as it registers the embedded resource that the path
    // refers to.
    initLocalizationResources();
    Tables tables;
    QFile file(QStringLiteral(":/localizations/strings.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        tables.error = QStringLiteral("The interface texts are missing from the program.");
        return tables;
    }
    const std::optional<Json> root = tryParseJson(file.readAll());
    if (!root || !root->is_object()) {
        tables.error = QStringLiteral("The interface texts are not valid JSON.");
        return tables;
    }
    for (AppLanguage language : kLanguages) {
        // The temporary string behind c_str() lives until the end of this statement, so it covers
        // the lookup.
        const Json *table = jsonMember(*root, toStd(AppLanguageInfo::code(language)).c_str());
        if (!table || !table->is_object()) {
            // One missing table doesn't stop the others from loading; t() then shows English for
            // that language. If several are missing, the message names the last one.
            tables.error = QStringLiteral("The interface texts have no table for \"%1\".")
                               .arg(AppLanguageInfo::code(language));
            continue;
        }
        const std::size_t index = indexOf(language);
        for (const auto &[key, value] : table->items()) {
            if (!value.is_string()) {
                continue;
            }
            const QString name = fromStd(key);
            if (!tables.text[index].contains(name)) {
                tables.order[index].append(name);
            }
            tables.text[index].insert(name, fromStd(value.get<std::string>()));
        }
    }
    if (!tables.error.isEmpty()) {
        qWarning().noquote() << tables.error;
    }
    return tables;
}

const Tables &tables() {
    // A local static is initialised once, even when several threads make the first call together.
    static const Tables loaded = readTables();
    return loaded;
}

QString valueText(const QVariant &value) {
    // An invalid or null value becomes an empty text, so its placeholder vanishes.
    if (!value.isValid() || value.isNull()) {
        return {};
    }
    return value.toString();
}

bool isHan(QChar c) { return c.script() == QChar::Script_Han; }

// Replaces every placeholder by the value; a blank beside the placeholder,
// there for a Latin value ("ChatGPT 已连接"), is left out where it would
// stand between two Chinese characters ("AI 客户端已连接").
QString replaceHanJoined(const QString &text, const QString &placeholder, const QString &value) {
    // Example: in "已 {n} 个" the value "三" drops both blanks and gives "已三个", while "3" keeps them
    // and gives "已 3 个". The blank before is removed from the result built so far, the blank after
    // is skipped in the source text.
    QString result;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = text.indexOf(placeholder, from);
        if (at < 0) {
            result += text.mid(from);
            return result;
        }
        result += text.mid(from, at - from);
        if (!value.isEmpty() && isHan(value.front()) && result.size() >= 2 && result.back() == QLatin1Char(' ') &&
            isHan(result.at(result.size() - 2))) {
            result.chop(1);
        }
        result += value;
        // The search goes on in the source text behind the placeholder, not in the result, so a
        // value that contains the placeholder itself can't make the loop run forever.
        from = at + placeholder.size();
        if (!value.isEmpty() && isHan(value.back()) && from + 1 < text.size() && text.at(from) == QLatin1Char(' ') &&
            isHan(text.at(from + 1))) {
            ++from;
        }
    }
}

} // namespace

AppLocalizations::AppLocalizations() = default;

AppLocalizations::AppLocalizations(AppLanguage language) : _language(language) {}

AppLocalizations::AppLocalizations(const QLocale &locale) : _language(languageFor(locale)) {}

// The region is fixed per language: any Chinese locale given to the constructor comes back as
// Simplified Chinese for China.
QLocale AppLocalizations::locale() const {
    switch (_language) {
    case AppLanguage::thai:
        return QLocale(QLocale::Thai, QLocale::Thailand);
    case AppLanguage::chinese:
        return QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China);
    case AppLanguage::english:
        break;
    }
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

QString AppLocalizations::t(const QString &key, const Values &values) const {
    const Tables &all = tables();
    QString text;
    if (const auto own = all.text[indexOf(_language)].constFind(key); own != all.text[indexOf(_language)].cend()) {
        text = *own;
    } else if (const auto english = all.text[0].constFind(key); english != all.text[0].cend()) {
        text = *english;
    } else {
        // An unknown key is shown as it is, which makes a missing text visible on screen.
        text = key;
    }
    for (const auto &[name, value] : values) {
        const QString placeholder = QLatin1Char('{') + name + QLatin1Char('}');
        if (_language == AppLanguage::chinese) {
            text = replaceHanJoined(text, placeholder, valueText(value));
        } else {
            text.replace(placeholder, valueText(value));
        }
    }
    return text;
}

AppLanguage AppLocalizations::languageFor(const QLocale &locale) {
    switch (locale.language()) {
    case QLocale::Thai:
        return AppLanguage::thai;
    case QLocale::Chinese:
        return AppLanguage::chinese;
    default:
        break;
    }
    return AppLanguage::english;
}

AppLanguage AppLocalizations::languageForName(const QString &localeName) {
    const QString name = localeName.trimmed();
    if (name.isEmpty()) {
        return AppLanguage::english;
    }
    // QLocale turns a name it doesn't know into the C locale, which languageFor() maps to English.
    return languageFor(QLocale(name));
}

// Tells real support from the fallback, which languageFor() can't: it answers English for a French
// locale as well.
bool AppLocalizations::isSupported(const QLocale &locale) {
    const QLocale::Language language = locale.language();
    return language == QLocale::English || language == QLocale::Thai || language == QLocale::Chinese;
}

void AppLocalizations::setScopeLanguage(QObject *root, AppLanguage language) {
    if (root) {
        root->setProperty(kScopeProperty, AppLanguageInfo::code(language));
    }
}

// The nearest object with the property wins, so a dialog may differ from the window that holds it.
// A null context, or a chain without the property, gives English. The chain is walked at each
// call, while an AppLocalizations already returned keeps its language.
AppLocalizations AppLocalizations::of(const QObject *context) {
    for (const QObject *object = context; object; object = object->parent()) {
        const QVariant code = object->property(kScopeProperty);
        if (code.isValid()) {
            return AppLocalizations(AppLanguageInfo::fromCode(code.toString()));
        }
    }
    return AppLocalizations(AppLanguage::english);
}

QStringList AppLocalizations::keys(AppLanguage language) { return tables().order[indexOf(language)]; }

// Unlike t(), this doesn't fall back to English or the key, so an absent entry can be told from a
// present one.
std::optional<QString> AppLocalizations::tableText(AppLanguage language, const QString &key) {
    const QHash<QString, QString> &table = tables().text[indexOf(language)];
    if (const auto found = table.constFind(key); found != table.cend()) {
        return *found;
    }
    return std::nullopt;
}

// Calling this also loads the tables if no lookup has done so yet.
QString AppLocalizations::loadError() { return tables().error; }

} // namespace vendrel
