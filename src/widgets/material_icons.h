#pragma once

#include <QChar>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

namespace vendrel {

// Code points of the Material Icons font glyphs the interface draws, by what
// they show. The font is embedded in the program at build time.
namespace icons {
inline constexpr char16_t hourglass = 0xe88b;         // hourglass_empty
inline constexpr char16_t checkCircle = 0xe86c;       // check_circle
inline constexpr char16_t checkCircleOutline = 0xe92d; // check_circle_outline
inline constexpr char16_t check = 0xe5ca;
inline constexpr char16_t cable = 0xefe6;
inline constexpr char16_t sparkles = 0xe65f;          // auto_awesome
inline constexpr char16_t playArrow = 0xe037;
inline constexpr char16_t circlingArrows = 0xe627;    // sync
inline constexpr char16_t warning = 0xe002;           // warning triangle
inline constexpr char16_t powerOff = 0xe8ac;          // power_settings_new
inline constexpr char16_t globe = 0xe80b;             // public
inline constexpr char16_t clock = 0xe8b5;             // schedule
inline constexpr char16_t dashboard = 0xe871;
inline constexpr char16_t dashboardOutlined = 0xe66b; // space_dashboard
inline constexpr char16_t folder = 0xe2c7;
inline constexpr char16_t folderOpen = 0xe2c8;
inline constexpr char16_t folderCopy = 0xebbd;
inline constexpr char16_t folderUpload = 0xe9a3;      // drive_folder_upload
inline constexpr char16_t hub = 0xe9f4;
inline constexpr char16_t timeline = 0xe922;
inline constexpr char16_t settings = 0xe8b8;
inline constexpr char16_t terminal = 0xeb8e;
inline constexpr char16_t refresh = 0xe5d5;
inline constexpr char16_t restart = 0xf053;           // restart_alt
inline constexpr char16_t stop = 0xe047;
inline constexpr char16_t play = 0xe037;
inline constexpr char16_t add = 0xe145;
inline constexpr char16_t playlistAdd = 0xe03b;     // list with a plus
inline constexpr char16_t close = 0xe5cd;
inline constexpr char16_t deleteIcon = 0xe872;
inline constexpr char16_t edit = 0xe3c9;
inline constexpr char16_t copy = 0xe14d;              // content_copy
inline constexpr char16_t openInNew = 0xe89e;
inline constexpr char16_t download = 0xf090;
inline constexpr char16_t systemUpdate = 0xe62a;
inline constexpr char16_t newReleases = 0xe031;
inline constexpr char16_t build = 0xe869;             // wrench
inline constexpr char16_t extension = 0xe87b;         // puzzle piece
inline constexpr char16_t shield = 0xe9e0;
inline constexpr char16_t lock = 0xe897;
inline constexpr char16_t lockOpen = 0xe898;
inline constexpr char16_t key = 0xe73c;
inline constexpr char16_t keyOff = 0xeb84;
inline constexpr char16_t devices = 0xe1b1;
inline constexpr char16_t dataUsage = 0xe1af;
inline constexpr char16_t info = 0xe88e;
inline constexpr char16_t errorOutline = 0xe001;
inline constexpr char16_t error = 0xe000;
inline constexpr char16_t radar = 0xf04e;
inline constexpr char16_t equalizer = 0xe01d;
inline constexpr char16_t cleaning = 0xf0ff;          // cleaning_services
inline constexpr char16_t sweep = 0xe0b8;             // clear_all
inline constexpr char16_t toBottom = 0xe258;          // vertical_align_bottom
inline constexpr char16_t search = 0xe8b6;
inline constexpr char16_t searchOff = 0xea76;
inline constexpr char16_t checklist = 0xe6b1;
inline constexpr char16_t layers = 0xe53b;            // stacked layers
inline constexpr char16_t bell = 0xe7f4;              // notifications
inline constexpr char16_t brightnessAuto = 0xe1ab;
inline constexpr char16_t lightMode = 0xe518;
inline constexpr char16_t darkMode = 0xe51c;
inline constexpr char16_t language = 0xe894;
inline constexpr char16_t expandMore = 0xe5cf;
inline constexpr char16_t moreVert = 0xe5d4;
inline constexpr char16_t moreHoriz = 0xe5d3;
inline constexpr char16_t tune = 0xe429;              // sliders
inline constexpr char16_t code = 0xe86f;              // code brackets
inline constexpr char16_t description = 0xe873;       // document
inline constexpr char16_t healthShield = 0xe1d5;      // health_and_safety
inline constexpr char16_t dot = 0xe061;               // fiber_manual_record
inline constexpr char16_t inbox = 0xe156;
} // namespace icons

// The family name of the embedded icon font; loads it on first use. Empty
// when the font could not be loaded (glyphs then draw nothing).
QString materialIconFamily();
// The icon font at a pixel size.
QFont materialIconFont(int pixelSize);
// One glyph as text.
inline QString glyphText(char16_t glyph) { return QString(QChar(glyph)); }
// A glyph drawn in one colour, at a logical size, for buttons and menus.
QIcon glyphIcon(char16_t glyph, const QColor &color, int size = 18);

} // namespace vendrel
