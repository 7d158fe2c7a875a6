#pragma once

#include "models/app_preferences.h"

#include <QFont>
#include <QFontDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vendrel {

// Which installed faces can draw each interface language. Thai and Chinese
// need faces of their own script; without one every text of that language is
// drawn as empty boxes, the language menu's own entry included.
class ScriptFonts {
public:
    // The installed families that cover a writing system (the font database's
    // by default; tests give their own).
    using FamilySource = std::function<QStringList(QFontDatabase::WritingSystem)>;
    // Replaces the source, and forgets which languages were reported; gives
    // the previous source back (empty for the font database's).
    static FamilySource setFamilySource(FamilySource source);

    // The script of a language's texts: Latin, Thai or Simplified Chinese.
    static QFontDatabase::WritingSystem writingSystem(AppLanguage language);

    // base in a face that draws the language: base itself when one of its
    // families covers the script, else base led by the first installed
    // family that does. None when no installed face covers it.
    static std::optional<QFont> fontFor(AppLanguage language, const QFont &base);

    // The sentence that tells the user that a language cannot be drawn, the
    // first time it is asked for that language in this run; none when the
    // language has a face or was reported already. In English: a text in the
    // missing script could not be read.
    static std::optional<QString> takeMissingFontNotice(AppLanguage language);

    // The language's English name with the reason, for a menu entry whose
    // own name cannot be drawn: "Thai (no font installed)".
    static QString unavailableName(AppLanguage language);
};

} // namespace vendrel
