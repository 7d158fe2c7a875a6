#pragma once

#include <QString>

#include <optional>

namespace vendrel {

// The colour theme; stored under its own name.
enum class ThemePreference { system, light, dark };

struct ThemePreferenceLabel {
    // "system", "light" or "dark".
    static QString storageValue(ThemePreference theme);
    // "System", "Light" or "Dark", the same in every interface language.
    static QString label(ThemePreference theme);
    // The theme whose storage value equals the text exactly (case and blanks
    // count), else system.
    static ThemePreference fromStorage(const std::optional<QString> &stored);
};

// The interface language; stored as its code.
enum class AppLanguage { english, thai, chinese };

struct AppLanguageInfo {
    // "en", "th" or "zh".
    static QString code(AppLanguage language);
    // "English", "ไทย" or "中文", the same in every interface language.
    static QString nativeName(AppLanguage language);
    // The code lower-cased (not trimmed): "th" is Thai; "zh", "zh-cn" and
    // "zh-hans" are Chinese; anything else, and none, is English.
    static AppLanguage fromCode(const std::optional<QString> &code);
    // The language for an operating system locale name such as th_TH or
    // zh_Hant_TW: Thai when it begins with "th", Chinese with "zh", in any
    // case; English otherwise.
    static AppLanguage fromLocaleName(const QString &localeName);
    // The locale name of the running system (for example en_US).
    static QString systemLocaleName();
};

} // namespace vendrel
