#pragma once

#include "utils/console_log_formatter.h"

#include <QColor>

#include <array>

namespace vendrel {

// The colour of each console tone. The theme hands one in; the light and
// dark defaults follow the presence colours of the same brightness.
struct ConsoleTonePalette {
    std::array<QColor, 8> colors;

    QColor color(ConsoleLogTone tone) const { return colors[size_t(tone)]; }
    void setColor(ConsoleLogTone tone, const QColor &value) { colors[size_t(tone)] = value; }

    // onSurface is the theme's text colour; onSurfaceVariant its secondary
    // text colour (muted text is drawn in it at 76 % opacity).
    static ConsoleTonePalette light(const QColor &onSurface = QColor(0x1A, 0x1C, 0x20),
                                    const QColor &onSurfaceVariant = QColor(0x43, 0x47, 0x4E));
    static ConsoleTonePalette dark(const QColor &onSurface = QColor(0xE2, 0xE2, 0xE9),
                                   const QColor &onSurfaceVariant = QColor(0xC4, 0xC6, 0xD0));

    bool operator==(const ConsoleTonePalette &other) const = default;
};

struct AppTheme;

// The tones of a console drawn in the theme: its text colours, and the
// presence hues of its brightness.
ConsoleTonePalette consoleTonePaletteFor(const AppTheme &theme);
// The console's own background: near-black in dark themes, a pale
// grey-blue in light ones.
QColor consoleBackgroundFor(const AppTheme &theme);

} // namespace vendrel
