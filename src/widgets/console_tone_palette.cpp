/*
 * Builds console colours from a brightness flag and two text colours. The light and dark defaults
 * and the theme's own palette go through the same paletteFor, so they differ just in what they
 * pass to it.
 */
#include "widgets/console_tone_palette.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/status_hues.h"

namespace vendrel {

namespace {
QColor faded(QColor color, double opacity) {
    // Scales the alpha the colour already has: one at 0.5 faded by 0.76 ends at 0.38, not 0.76.
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

ConsoleTonePalette paletteFor(bool dark, const QColor &onSurface, const QColor &onSurfaceVariant) {
    ConsoleTonePalette palette;
    palette.setColor(ConsoleLogTone::normal, onSurface);
    // An invalid secondary colour falls back to the main text colour, so muted text still gets a
    // usable colour.
    palette.setColor(ConsoleLogTone::muted, faded(onSurfaceVariant.isValid() ? onSurfaceVariant : onSurface, 0.76));
    palette.setColor(ConsoleLogTone::timestamp, status_hues::cyan.on(dark));
    palette.setColor(ConsoleLogTone::info, status_hues::info.on(dark));
    palette.setColor(ConsoleLogTone::success, status_hues::success.on(dark));
    palette.setColor(ConsoleLogTone::warning, status_hues::warning.on(dark));
    palette.setColor(ConsoleLogTone::error, status_hues::error.on(dark));
    palette.setColor(ConsoleLogTone::accent, status_hues::indigo.on(dark));
    return palette;
}
} // namespace

ConsoleTonePalette ConsoleTonePalette::light(const QColor &onSurface, const QColor &onSurfaceVariant) {
    return paletteFor(false, onSurface, onSurfaceVariant);
}

ConsoleTonePalette ConsoleTonePalette::dark(const QColor &onSurface, const QColor &onSurfaceVariant) {
    return paletteFor(true, onSurface, onSurfaceVariant);
}

ConsoleTonePalette consoleTonePaletteFor(const AppTheme &theme) {
    return paletteFor(theme.isDark(), theme.onSurface, theme.onSurfaceVariant);
}

// The one-number QColor constructor ignores alpha, so these six-digit values are opaque.
QColor consoleBackgroundFor(const AppTheme &theme) { return theme.isDark() ? QColor(0x0A0E14) : QColor(0xEEF2F8); }

} // namespace vendrel
