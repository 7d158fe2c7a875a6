#pragma once

#include "models/app_preferences.h"

#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <utility>

class QObject;

namespace vendrel {

// The interface texts in English, Thai and Chinese. Every page and dialog asks
// t() for its texts by key; the tables are compiled into the program (an
// embedded resource), read once and never reloaded.
//
//   const AppLocalizations l10n = AppLocalizations::of(this);
//   label->setText(l10n.t("consoleCatchingUp", {{"queued", 12}, {"profile", name}}));
class AppLocalizations {
public:
    // Placeholder values in the order they are applied. A null QVariant gives
    // an empty text, a string is taken as it is, a number is written in
    // decimal, anything else by QVariant::toString().
    using Values = QList<std::pair<QString, QVariant>>;

    // English.
    AppLocalizations();
    explicit AppLocalizations(AppLanguage language);
    // Only the locale's language counts (country and script are ignored):
    // Thai gives Thai, Chinese gives Chinese, any other language English.
    explicit AppLocalizations(const QLocale &locale);

    // The language whose table t() reads.
    AppLanguage language() const { return _language; }
    // "en", "th" or "zh".
    QString languageCode() const { return AppLanguageInfo::code(_language); }
    // The locale this instance stands for (used to format numbers and dates
    // of the chosen language): en_US, th_TH or zh_CN.
    QLocale locale() const;

    // The text of key in this language; the English text when this language's
    // table lacks the key; the key itself when no table holds it. Then every
    // value in turn replaces each "{name}" in the text built so far.
    // Placeholders without a value stay as they are. Never fails.
    QString t(const QString &key, const Values &values = {}) const;

    // The table language for a locale: the same rule as the constructor.
    static AppLanguage languageFor(const QLocale &locale);
    // The table language for a locale name such as th_TH, zh_Hant_TW, zh-CN
    // or en_US (read by QLocale, so a deprecated code counts as its current
    // one); English for names QLocale cannot read.
    static AppLanguage languageForName(const QString &localeName);
    // True exactly when the locale's language has a table: English, Thai or
    // Chinese.
    static bool isSupported(const QLocale &locale);

    // The localisation scope: the root view marks its widget with the chosen
    // language, and of() finds the nearest marked ancestor (the object itself
    // included). An object outside any scope, and a null one, get English.
    static void setScopeLanguage(QObject *root, AppLanguage language);
    static AppLocalizations of(const QObject *context);

    // The keys of one table, in table order (for tests and tools).
    static QStringList keys(AppLanguage language);
    // The raw text of a key in one table, without fallback.
    static std::optional<QString> tableText(AppLanguage language, const QString &key);
    // Empty when the embedded tables were read; else why they could not be
    // (t() then gives every key back unchanged).
    static QString loadError();

private:
    AppLanguage _language = AppLanguage::english;
};

// Shorthand for AppLocalizations::of(context).
inline AppLocalizations l10n(const QObject *context) { return AppLocalizations::of(context); }

} // namespace vendrel
