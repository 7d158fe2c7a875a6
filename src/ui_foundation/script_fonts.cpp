/*
 * Picks a font for an interface language by asking a family source which families cover the
 * language's writing system. The source and the set of languages already reported share one
 * function-local state, so replacing the source also lets each notice appear again. fontFor()
 * decides whether a language is covered, and takeMissingFontNotice() relies on that answer.
 */
#include "ui_foundation/script_fonts.h"

#include <QSet>

namespace vendrel {

namespace {

struct FontState {
    ScriptFonts::FamilySource source;
    QSet<AppLanguage> reported;
};

FontState &state() {
    static FontState current;
    return current;
}

// With an empty source the real font database is asked.
QStringList familiesFor(QFontDatabase::WritingSystem system) {
    const ScriptFonts::FamilySource &source = state().source;
    return source ? source(system) : QFontDatabase::families(system);
}

QString englishName(AppLanguage language) {
    switch (language) {
    case AppLanguage::thai: return QStringLiteral("Thai");
    case AppLanguage::chinese: return QStringLiteral("Chinese");
    case AppLanguage::english: break;
    }
    return QStringLiteral("English");
}

// The Debian package that brings a face for the language.
QString fontPackage(AppLanguage language) {
    return language == AppLanguage::chinese ? QStringLiteral("fonts-noto-cjk") : QStringLiteral("fonts-noto-core");
}

} // namespace

ScriptFonts::FamilySource ScriptFonts::setFamilySource(FamilySource source) {
    // Moved out before the new source goes in, so a caller can hand it back later to restore it.
    FamilySource previous = std::move(state().source);
    state().source = std::move(source);
    state().reported.clear();
    return previous;
}

QFontDatabase::WritingSystem ScriptFonts::writingSystem(AppLanguage language) {
    switch (language) {
    case AppLanguage::thai: return QFontDatabase::Thai;
    case AppLanguage::chinese: return QFontDatabase::SimplifiedChinese;
    case AppLanguage::english: break;
    }
    return QFontDatabase::Latin;
}

std::optional<QFont> ScriptFonts::fontFor(AppLanguage language, const QFont &base) {
    const QStringList covering = familiesFor(writingSystem(language));
    if (covering.isEmpty()) {
        return std::nullopt;
    }
    for (const QString &family : base.families()) {
        // A covering family anywhere in the list is enough, not just the first.
        if (covering.contains(family, Qt::CaseInsensitive)) {
            return base;
        }
    }
    QFont font = base;
    QStringList families = base.families();
    // The base families stay behind the new one as fallbacks.
    families.prepend(covering.constFirst());
    font.setFamilies(families);
    return font;
}

std::optional<QString> ScriptFonts::takeMissingFontNotice(AppLanguage language) {
    // A default QFont will do: whether there is a result depends on the covering families alone,
    // never on base.
    if (state().reported.contains(language) || fontFor(language, QFont()).has_value()) {
        return std::nullopt;
    }
    state().reported.insert(language);
    return QStringLiteral("No installed font can show %1 text, so it appears as empty boxes. Install a font for it "
                          "(on Debian and Ubuntu: %2), then start Vendrel again.")
        .arg(englishName(language), fontPackage(language));
}

QString ScriptFonts::unavailableName(AppLanguage language) {
    return englishName(language) + QStringLiteral(" (no font installed)");
}

} // namespace vendrel
