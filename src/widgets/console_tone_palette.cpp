#include "widgets/console_tone_palette.h"

namespace vendrel {

namespace {
QColor faded(QColor color, double opacity) {
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}
} // namespace

ConsoleTonePalette ConsoleTonePalette::light(const QColor &onSurface, const QColor &onSurfaceVariant) {
    ConsoleTonePalette palette;
    palette.setColor(ConsoleLogTone::normal, onSurface);
    palette.setColor(ConsoleLogTone::muted, faded(onSurfaceVariant.isValid() ? onSurfaceVariant : onSurface, 0.76));
    palette.setColor(ConsoleLogTone::timestamp, QColor(0x00, 0x6F, 0x84));
    palette.setColor(ConsoleLogTone::info, QColor(0x28, 0x5E, 0xA8));
    palette.setColor(ConsoleLogTone::success, QColor(0x14, 0x7A, 0x43));
    palette.setColor(ConsoleLogTone::warning, QColor(0x9A, 0x67, 0x00));
    palette.setColor(ConsoleLogTone::error, QColor(0xB3, 0x26, 0x1E));
    palette.setColor(ConsoleLogTone::accent, QColor(0x4F, 0x5F, 0xC8));
    return palette;
}

ConsoleTonePalette ConsoleTonePalette::dark(const QColor &onSurface, const QColor &onSurfaceVariant) {
    ConsoleTonePalette palette;
    palette.setColor(ConsoleLogTone::normal, onSurface);
    palette.setColor(ConsoleLogTone::muted, faded(onSurfaceVariant.isValid() ? onSurfaceVariant : onSurface, 0.76));
    palette.setColor(ConsoleLogTone::timestamp, QColor(0x7F, 0xDB, 0xF0));
    palette.setColor(ConsoleLogTone::info, QColor(0x82, 0xAA, 0xFF));
    palette.setColor(ConsoleLogTone::success, QColor(0x6F, 0xD9, 0x9A));
    palette.setColor(ConsoleLogTone::warning, QColor(0xFF, 0xC8, 0x57));
    palette.setColor(ConsoleLogTone::error, QColor(0xFF, 0x7B, 0x72));
    palette.setColor(ConsoleLogTone::accent, QColor(0xA3, 0xB1, 0xFF));
    return palette;
}

} // namespace vendrel
