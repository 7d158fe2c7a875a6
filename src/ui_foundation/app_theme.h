#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

class QApplication;

namespace vendrel {

enum class ThemeBrightness { light, dark };

// The text styles the views use; pixel sizes at 96 DPI.
enum class TextStyle {
    headline,    // page titles: 24 px bold
    title,       // card titles: 17 px semi-bold
    titleSmall,  // 15 px semi-bold
    body,        // 14 px
    bodySmall,   // 13 px
    label,       // 12 px semi-bold (badges, chips)
    caption,     // 12 px
    metric,      // 20 px bold (metric values)
};

// One brightness of the interface's look: the colour roles of the scheme
// derived from the seed colour #4F8CFF, the fixed surface colours of the flat
// bordered card style, and the text styles. Every view takes its colours from
// AppTheme::current(), which the root view sets.
struct AppTheme {
    ThemeBrightness brightness = ThemeBrightness::light;

    // Scheme roles.
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor outline, outlineVariant, inverseSurface, inverseOnSurface, inversePrimary, scrim;

    // Fixed colours of the card style.
    QColor windowBackground, card, cardBorder, divider, fieldFill, fieldOutline, railBackground,
        dialogBackground;

    static constexpr int kCardRadius = 14;
    static constexpr int kFieldRadius = 10;
    static constexpr int kScrollBarThickness = 8;

    bool isDark() const { return brightness == ThemeBrightness::dark; }

    static const AppTheme &light();
    static const AppTheme &dark();
    static const AppTheme &forBrightness(ThemeBrightness brightness);

    // The theme the interface shows now (light until the root view decides).
    static const AppTheme &current();
    static void setCurrent(ThemeBrightness brightness);

    QPalette palette() const;
    // The one style sheet of the application, generated from the colours.
    QString styleSheet() const;
    // Applies palette, style sheet and font to the whole application.
    void applyTo(QApplication &app) const;

    // The user interface font families: the Windows families first, then the
    // Noto families that Linux builds rely on (Latin, Thai, Simplified Chinese).
    static QStringList uiFontFamilies();
    static QFont font(TextStyle style);
    // The face of consoles, editors and other text in columns: a family whose
    // glyphs all have one advance (Cascadia Mono or Consolas on Windows,
    // DejaVu Sans Mono from Debian's fonts-dejavu-core), then the Thai and
    // Chinese faces for those scripts. The desktop's "monospace" is not
    // trusted: it may name a face that only looks fixed.
    static QStringList monospaceFontFamilies();
    static QFont monospaceFont(int pixelSize);
};

// The width a text needs in a font, rounded up with a pixel to spare, so a
// view sized by it never elides the text it was sized for.
int textAdvance(const QFont &font, const QString &text);

// A colour at the given opacity (0 to 1).
QColor withAlpha(const QColor &color, double opacity);
// #RRGGBB or rgba(r, g, b, a) for a style sheet.
QString cssColor(const QColor &color);

} // namespace vendrel

#include <functional>

namespace vendrel {

// A colour chosen from the current theme when a view paints, so views follow
// a theme switch without being rebuilt.
using ThemeColor = std::function<QColor(const AppTheme &)>;

namespace theme_color {
inline ThemeColor text() { return [](const AppTheme &t) { return t.onSurface; }; }
inline ThemeColor muted() { return [](const AppTheme &t) { return t.onSurfaceVariant; }; }
inline ThemeColor primary() { return [](const AppTheme &t) { return t.primary; }; }
inline ThemeColor error() { return [](const AppTheme &t) { return t.error; }; }
inline ThemeColor fixed(const QColor &color) { return [color](const AppTheme &) { return color; }; }
} // namespace theme_color

} // namespace vendrel
