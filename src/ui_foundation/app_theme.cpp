/*
 * Builds the light and dark looks of the interface and turns one of them into what Qt draws with.
 * A look is filled from a colour scheme plus a set of fixed card colours, built on first use and
 * then shared by reference. One process-wide brightness decides which look current() gives;
 * setting it repaints nothing, so a visible switch also takes applyTo() on the new theme. That
 * call hands the palette, the style sheet and the body font to the application, and the theme's
 * colours reach the sheet through cssColor().
 */
#include "ui_foundation/app_theme.h"

#include "ui_foundation/theme_colors.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>

#include <cmath>
#include <QStyle>
#include <QStyleFactory>

namespace vendrel {

namespace {

// Copies the scheme role by role, so a colour added to AppTheme needs an assignment here too. A
// role left out stays an invalid QColor, which raises no error and comes out of cssColor() as
// #000000.
AppTheme buildTheme(ThemeBrightness brightness) {
    const theme_colors::SchemeColors &s =
        brightness == ThemeBrightness::dark ? theme_colors::kDark : theme_colors::kLight;
    const auto c = [](const char *hex) { return QColor(QString::fromLatin1(hex)); };
    AppTheme t;
    t.brightness = brightness;
    t.primary = c(s.primary);
    t.onPrimary = c(s.onPrimary);
    t.primaryContainer = c(s.primaryContainer);
    t.onPrimaryContainer = c(s.onPrimaryContainer);
    t.secondary = c(s.secondary);
    t.onSecondary = c(s.onSecondary);
    t.secondaryContainer = c(s.secondaryContainer);
    t.onSecondaryContainer = c(s.onSecondaryContainer);
    t.tertiary = c(s.tertiary);
    t.onTertiary = c(s.onTertiary);
    t.tertiaryContainer = c(s.tertiaryContainer);
    t.onTertiaryContainer = c(s.onTertiaryContainer);
    t.error = c(s.error);
    t.onError = c(s.onError);
    t.errorContainer = c(s.errorContainer);
    t.onErrorContainer = c(s.onErrorContainer);
    t.surface = c(s.surface);
    t.onSurface = c(s.onSurface);
    t.surfaceVariant = c(s.surfaceVariant);
    t.onSurfaceVariant = c(s.onSurfaceVariant);
    t.surfaceContainerLowest = c(s.surfaceContainerLowest);
    t.surfaceContainerLow = c(s.surfaceContainerLow);
    t.surfaceContainer = c(s.surfaceContainer);
    t.surfaceContainerHigh = c(s.surfaceContainerHigh);
    t.surfaceContainerHighest = c(s.surfaceContainerHighest);
    t.outline = c(s.outline);
    t.outlineVariant = c(s.outlineVariant);
    t.inverseSurface = c(s.inverseSurface);
    t.inverseOnSurface = c(s.inverseOnSurface);
    t.inversePrimary = c(s.inversePrimary);
    t.scrim = c(s.scrim);
    // These surfaces are picked by hand per brightness, not taken from the scheme. Dark cards
    // (0x151B23) are lighter than the window (0x0D1117), and light cards are white on a grey-blue
    // window. In both looks the divider equals the card border and the dialog background equals
    // the card, so change those pairs together. QColor ignores the alpha byte of such a number, so
    // six digits give an opaque colour.
    if (brightness == ThemeBrightness::dark) {
        t.windowBackground = QColor(0x0D1117);
        t.card = QColor(0x151B23);
        t.cardBorder = QColor(0x27313D);
        t.divider = QColor(0x27313D);
        t.fieldFill = QColor(0x111820);
        t.fieldOutline = QColor(0x303B48);
        t.railBackground = QColor(0x10161D);
        t.dialogBackground = QColor(0x151B23);
    } else {
        t.windowBackground = QColor(0xF6F8FB);
        t.card = QColor(0xFFFFFF);
        t.cardBorder = QColor(0xDCE3EC);
        t.divider = QColor(0xDCE3EC);
        t.fieldFill = QColor(0xF9FBFD);
        t.fieldOutline = QColor(0xD7DFE8);
        t.railBackground = QColor(0xFFFFFF);
        t.dialogBackground = QColor(0xFFFFFF);
    }
    return t;
}

// The brightness behind current(). It is a plain variable without a lock, so read and set it on
// the interface thread.
ThemeBrightness g_current = ThemeBrightness::light;

} // namespace

// The fractional advance is rounded up before the spare pixel is added: 41.2 becomes 42, then 43.
// A whole 41.0 gives 42, and an empty text still gives 1.
int textAdvance(const QFont &font, const QString &text) {
    return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 1;
}

// Sets the opacity instead of multiplying it: a colour that is already half transparent, given
// 0.38, ends at 0.38. The value is clamped first because setAlphaF() accepts only 0 to 1.
QColor withAlpha(const QColor &color, double opacity) {
    QColor result = color;
    result.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
    return result;
}

QString cssColor(const QColor &color) {
    // The short form carries no alpha, so it is used only for fully opaque colours. The light
    // window colour gives #F6F8FB; the same colour at opacity 0.38 gives rgba(246, 248, 251, 97),
    // with alpha on the scale of 0 to 255.
    if (color.alpha() == 255) {
        return color.name(QColor::HexRgb).toUpper();
    }
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

// The function-local static is built on the first call and lives until the program ends, so
// callers may keep the reference. The same holds for dark().
const AppTheme &AppTheme::light() {
    static const AppTheme theme = buildTheme(ThemeBrightness::light);
    return theme;
}

const AppTheme &AppTheme::dark() {
    static const AppTheme theme = buildTheme(ThemeBrightness::dark);
    return theme;
}

const AppTheme &AppTheme::forBrightness(ThemeBrightness brightness) {
    return brightness == ThemeBrightness::dark ? dark() : light();
}

// The reference names one fixed look and does not follow a later setCurrent(). Code that must
// follow a theme switch calls this again each time it paints instead of storing the result.
const AppTheme &AppTheme::current() {
    return forBrightness(g_current);
}

void AppTheme::setCurrent(ThemeBrightness brightness) {
    g_current = brightness;
}

// Active and Inactive get the same colours, so a window looks the same when it loses focus.
// Disabled is filled in separately afterwards. Roles not named here keep what a default QPalette
// holds.
QPalette AppTheme::palette() const {
    QPalette p;
    const auto both = [&p](QPalette::ColorRole role, const QColor &color) {
        p.setColor(QPalette::Active, role, color);
        p.setColor(QPalette::Inactive, role, color);
    };
    const QColor disabledText = withAlpha(onSurface, 0.38);
    both(QPalette::Window, windowBackground);
    both(QPalette::WindowText, onSurface);
    both(QPalette::Base, fieldFill);
    both(QPalette::AlternateBase, surfaceContainerLow);
    both(QPalette::Text, onSurface);
    both(QPalette::PlaceholderText, withAlpha(onSurfaceVariant, 0.8));
    both(QPalette::Button, card);
    both(QPalette::ButtonText, onSurface);
    both(QPalette::BrightText, error);
    both(QPalette::ToolTipBase, inverseSurface);
    both(QPalette::ToolTipText, inverseOnSurface);
    both(QPalette::Highlight, primary);
    both(QPalette::HighlightedText, onPrimary);
    both(QPalette::Link, primary);
    both(QPalette::LinkVisited, tertiary);
    both(QPalette::Light, surfaceContainerHighest);
    both(QPalette::Midlight, surfaceContainerHigh);
    both(QPalette::Mid, outlineVariant);
    both(QPalette::Dark, outline);
    both(QPalette::Shadow, QColor(Qt::black));
    // Disabled backgrounds are copied from the Active group, so this loop has to run after the
    // calls to both() above. Only text and selection fade on a disabled widget, not its surface.
    for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button,
                                           QPalette::AlternateBase, QPalette::ToolTipBase}) {
        p.setColor(QPalette::Disabled, role, p.color(QPalette::Active, role));
    }
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                                           QPalette::PlaceholderText, QPalette::ToolTipText}) {
        p.setColor(QPalette::Disabled, role, disabledText);
    }
    p.setColor(QPalette::Disabled, QPalette::Highlight, withAlpha(onSurface, 0.12));
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, disabledText);
    return p;
}

// Rules of equal weight are settled by order, the later one winning, so moving a rule can change
// the look. The vendrel... selectors match dynamic properties, which Qt evaluates when it polishes
// a widget; after changing such a property on a visible widget, it must be polished again.
QString AppTheme::styleSheet() const {
    const QString text = cssColor(onSurface);
    const QString muted = cssColor(onSurfaceVariant);
    QString css;
    // Matched by object name, so that the background stays on the root. A rule for plain QWidget
    // would paint it on every child as well.
    css += QStringLiteral("QWidget#vendrelRoot { background: %1; }\n").arg(cssColor(windowBackground));
    css += QStringLiteral("QToolTip { background: %1; color: %2; border: 1px solid %3; padding: 5px 8px; "
                          "border-radius: 6px; }\n")
               .arg(cssColor(inverseSurface), cssColor(inverseOnSurface), cssColor(inverseSurface));
    // Cards and dividers.
    css += QStringLiteral("QFrame[vendrelCard=\"true\"] { background: %1; border: 1px solid %2; "
                          "border-radius: %3px; }\n")
               .arg(cssColor(card), cssColor(cardBorder))
               .arg(kCardRadius);
    // Sets only border and background, so the muted and error text colours below still work for
    // labels inside a card.
    css += QStringLiteral("QFrame[vendrelCard=\"true\"] QLabel { border: none; background: transparent; }\n");
    css += QStringLiteral("QFrame[vendrelDivider=\"true\"] { background: %1; border: none; }\n")
               .arg(cssColor(divider));
    css += QStringLiteral("QLabel[vendrelMuted=\"true\"] { color: %1; }\n").arg(muted);
    css += QStringLiteral("QLabel[vendrelError=\"true\"] { color: %1; }\n").arg(cssColor(error));
    // Text fields.
    const QString fieldRule = QStringLiteral(
        "background: %1; color: %2; border: 1px solid %3; border-radius: %4px; padding: 7px 10px; "
        "selection-background-color: %5; selection-color: %6;");
    // The arguments are filled in by stages: three strings take %1 to %3, the radius takes the
    // lowest number left, %4, and the last two take %5 and %6. Reordering the calls would put
    // values in the wrong places.
    const QString fieldColours = fieldRule.arg(cssColor(fieldFill), text, cssColor(fieldOutline))
                                     .arg(kFieldRadius)
                                     .arg(cssColor(primary), cssColor(onPrimary));
    css += QStringLiteral("QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QComboBox { %1 }\n").arg(fieldColours);
    // The border grows by one pixel and the padding shrinks by one, so the text does not move on
    // focus: 1 + 7 and 2 + 6 both make 8 vertically, 1 + 10 and 2 + 9 both make 11 horizontally.
    css += QStringLiteral("QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus, "
                          "QComboBox:focus { border: 2px solid %1; padding: 6px 9px; }\n")
               .arg(cssColor(primary));
    // An attribute and a pseudo-state weigh the same, so this rule has to follow the :focus rule;
    // otherwise a focused invalid field would show the primary border instead of the error one.
    css += QStringLiteral("QLineEdit[vendrelInvalid=\"true\"], QPlainTextEdit[vendrelInvalid=\"true\"] "
                          "{ border: 2px solid %1; padding: 6px 9px; }\n")
               .arg(cssColor(error));
    css += QStringLiteral("QLineEdit:disabled, QPlainTextEdit:disabled, QComboBox:disabled { color: %1; }\n")
               .arg(cssColor(withAlpha(onSurface, 0.38)));
    css += QStringLiteral("QComboBox::drop-down { border: none; width: 24px; }\n");
    css += QStringLiteral("QComboBox QAbstractItemView { background: %1; color: %2; border: 1px solid %3; "
                          "selection-background-color: %4; selection-color: %5; outline: none; }\n")
               .arg(cssColor(dialogBackground), text, cssColor(cardBorder), cssColor(secondaryContainer),
                    cssColor(onSecondaryContainer));
    // Menus and pop-ups.
    css += QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: 8px; "
                          "padding: 6px 0; }\n")
               .arg(cssColor(dialogBackground), text, cssColor(cardBorder));
    css += QStringLiteral("QMenu::item { padding: 7px 28px 7px 14px; background: transparent; }\n");
    css += QStringLiteral("QMenu::item:selected { background: %1; color: %2; }\n")
               .arg(cssColor(secondaryContainer), cssColor(onSecondaryContainer));
    css += QStringLiteral("QMenu::item:disabled { color: %1; }\n").arg(cssColor(withAlpha(onSurface, 0.38)));
    css += QStringLiteral("QMenu::separator { height: 1px; background: %1; margin: 5px 0; }\n")
               .arg(cssColor(divider));
    // Scroll areas stay transparent so the window or card shows through.
    css += QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }\n");
    // Scroll bars: 8 px, rounded thumb; stronger while hovered or dragged.
    css += QStringLiteral("QScrollBar:vertical { background: transparent; width: %1px; margin: 2px 0; }\n")
               .arg(kScrollBarThickness);
    css += QStringLiteral("QScrollBar:horizontal { background: transparent; height: %1px; margin: 0 2px; }\n")
               .arg(kScrollBarThickness);
    // The radius is half of kScrollBarThickness, which gives round ends; change the two together.
    // The rule serves both orientations, so it sets both minimum lengths, which keep the thumb
    // large enough to grab in very long content.
    css += QStringLiteral("QScrollBar::handle { background: %1; border-radius: 4px; min-height: 28px; "
                          "min-width: 28px; }\n")
               .arg(cssColor(withAlpha(onSurfaceVariant, 0.28)));
    css += QStringLiteral("QScrollBar::handle:hover { background: %1; }\n")
               .arg(cssColor(withAlpha(primary, 0.55)));
    // A pressed thumb is usually hovered too, so this rule stands after the hover rule in order to
    // win.
    css += QStringLiteral("QScrollBar::handle:pressed { background: %1; }\n")
               .arg(cssColor(withAlpha(primary, 0.75)));
    // Zero size removes the arrow buttons at the ends of the bar.
    css += QStringLiteral("QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }\n");
    css += QStringLiteral("QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n");
    // Check boxes and radio buttons in the scheme's colours.
    css += QStringLiteral("QCheckBox, QRadioButton { color: %1; spacing: 8px; }\n").arg(text);
    return css;
}

// The style is settled first, then font, palette and sheet are laid over it. Fusion draws from the
// palette, while native styles may take colours from the system instead. If Fusion cannot be
// created, the present style stays and the rest is still applied. QApplication takes ownership of
// the new style.
void AppTheme::applyTo(QApplication &app) const {
    if (app.style() == nullptr || app.style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
        if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
            QApplication::setStyle(fusion);
        }
    }
    QApplication::setFont(font(TextStyle::body));
    QApplication::setPalette(palette());
    app.setStyleSheet(styleSheet());
}

// The order matters: Qt draws with the first family it finds and goes down the list for characters
// that family lacks.
QStringList AppTheme::uiFontFamilies() {
    // DejaVu Sans before the CJK face: the signs Noto Sans lacks (the "≈" of
    // every token estimate, arrows) come from a small font, so that the large
    // CJK collection is opened only for Chinese text.
    return {QStringLiteral("Segoe UI"),       QStringLiteral("Leelawadee UI"),
            QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Noto Sans"),
            QStringLiteral("Noto Sans Thai"), QStringLiteral("DejaVu Sans"),
            QStringLiteral("Noto Sans CJK SC")};
}

QStringList AppTheme::monospaceFontFamilies() {
    // Worked out once, on the first call, and kept. It asks the font database, so the application
    // object must exist by then, and fonts installed later are not noticed.
    static const QStringList families = [] {
        const QStringList columns = {QStringLiteral("Cascadia Mono"), QStringLiteral("Consolas"),
                                     QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono")};
        QStringList chosen;
        for (const QString &family : columns) {
            // Only the first family that is installed and reported as fixed pitch is taken. With
            // neither Cascadia Mono nor Consolas present but DejaVu Sans Mono installed, the list
            // becomes DejaVu Sans Mono, Noto Sans Thai, Noto Sans Mono CJK SC.
            if (QFontDatabase::hasFamily(family) && QFontDatabase::isFixedPitch(family)) {
                chosen << family;
                break;
            }
        }
        if (chosen.isEmpty()) {
            // Keeps a Latin face at the head of the list when none of the four qualifies; this one
            // is taken without a pitch check.
            chosen << QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
        }
        chosen << QStringLiteral("Noto Sans Thai") << QStringLiteral("Noto Sans Mono CJK SC");
        return chosen;
    }();
    return families;
}

// The size is in pixels and must be greater than zero, as QFont requires.
QFont AppTheme::monospaceFont(int pixelSize) {
    QFont f;
    f.setFamilies(monospaceFontFamilies());
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    f.setPixelSize(pixelSize);
    return f;
}

QFont AppTheme::font(TextStyle style) {
    QFont f;
    f.setFamilies(uiFontFamilies());
    f.setStyleHint(QFont::SansSerif);
    int pixels = 14;
    QFont::Weight weight = QFont::Normal;
    // There is no default branch, so a compiler that checks enum switches can report a new style
    // without a case. Until it has one, such a style gets 14 px normal, the values set above.
    switch (style) {
    case TextStyle::headline: pixels = 24; weight = QFont::Bold; break;
    case TextStyle::title: pixels = 17; weight = QFont::DemiBold; break;
    case TextStyle::titleSmall: pixels = 15; weight = QFont::DemiBold; break;
    case TextStyle::body: pixels = 14; break;
    case TextStyle::bodySmall: pixels = 13; break;
    case TextStyle::label: pixels = 12; weight = QFont::DemiBold; break;
    case TextStyle::caption: pixels = 12; break;
    case TextStyle::metric: pixels = 20; weight = QFont::Bold; break;
    }
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

} // namespace vendrel
