/*
 * Turns the theme and language choices into stored text and display text, and stored text back
 * into choices. Each reader accepts what its writer produces (storageValue with fromStorage, code
 * with fromCode), so a saved choice survives a round trip. In the switches the fallback value
 * breaks out to the return below, which also serves a value outside the enum.
 */
#include "models/app_preferences.h"

#include <QLocale>

namespace vendrel {

QString ThemePreferenceLabel::storageValue(ThemePreference theme) {
    switch (theme) {
    case ThemePreference::light:
        return QStringLiteral("light");
    case ThemePreference::dark:
        return QStringLiteral("dark");
    case ThemePreference::system:
        break;
    }
    return QStringLiteral("system");
}

QString ThemePreferenceLabel::label(ThemePreference theme) {
    switch (theme) {
    case ThemePreference::light:
        return QStringLiteral("Light");
    case ThemePreference::dark:
        return QStringLiteral("Dark");
    case ThemePreference::system:
        break;
    }
    return QStringLiteral("System");
}

ThemePreference ThemePreferenceLabel::fromStorage(const std::optional<QString> &stored) {
    // The stored text is compared with what storageValue writes, so the spellings stand in one
    // place. A new theme must join this list too, or its stored value reads back as system.
    for (ThemePreference theme : {ThemePreference::system, ThemePreference::light, ThemePreference::dark}) {
        if (stored && *stored == storageValue(theme)) {
            return theme;
        }
    }
    return ThemePreference::system;
}

QString AppLanguageInfo::code(AppLanguage language) {
    switch (language) {
    case AppLanguage::thai:
        return QStringLiteral("th");
    case AppLanguage::chinese:
        return QStringLiteral("zh");
    case AppLanguage::english:
        break;
    }
    return QStringLiteral("en");
}

QString AppLanguageInfo::nativeName(AppLanguage language) {
    switch (language) {
    case AppLanguage::thai:
        return QStringLiteral("ไทย");
    case AppLanguage::chinese:
        return QStringLiteral("中文");
    case AppLanguage::english:
        break;
    }
    return QStringLiteral("English");
}

AppLanguage AppLanguageInfo::fromCode(const std::optional<QString> &code) {
    if (!code) {
        return AppLanguage::english;
    }
    const QString lower = code->toLower();
    if (lower == QStringLiteral("th")) {
        return AppLanguage::thai;
    }
    if (lower == QStringLiteral("zh") || lower == QStringLiteral("zh-cn") || lower == QStringLiteral("zh-hans")) {
        return AppLanguage::chinese;
    }
    return AppLanguage::english;
}

AppLanguage AppLanguageInfo::fromLocaleName(const QString &localeName) {
    const QString lower = localeName.toLower();
    // Only the beginning counts here, where fromCode needs the whole text to match: "zh_TW" gives
    // Chinese here but English there.
    if (lower.startsWith(QStringLiteral("th"))) {
        return AppLanguage::thai;
    }
    if (lower.startsWith(QStringLiteral("zh"))) {
        return AppLanguage::chinese;
    }
    return AppLanguage::english;
}

QString AppLanguageInfo::systemLocaleName() { return QLocale::system().name(); }

} // namespace vendrel
