#pragma once

#include <QColor>
#include <QRgb>

namespace vendrel {

// The interface's status hues, each as a deeper tone for light themes and a
// lighter one for dark themes. Presence colours and console tones are drawn
// from this one table.
struct StatusHue {
    QRgb light;
    QRgb dark;
    QColor on(bool darkTheme) const { return QColor::fromRgb(darkTheme ? dark : light); }
};

namespace status_hues {
inline constexpr StatusHue neutral{0x627180, 0x9BA7B4};
inline constexpr StatusHue success{0x147A43, 0x6FD99A};
inline constexpr StatusHue teal{0x087F6F, 0x70E1D1};
inline constexpr StatusHue violet{0x7B2CBF, 0xD6A7FF};
inline constexpr StatusHue info{0x285EA8, 0x82AAFF};
inline constexpr StatusHue warning{0x9A6700, 0xFFC857};
inline constexpr StatusHue error{0xB3261E, 0xFF7B72};
inline constexpr StatusHue cyan{0x006F84, 0x7FDBF0};
inline constexpr StatusHue indigo{0x4F5FC8, 0xA3B1FF};
} // namespace status_hues

} // namespace vendrel
