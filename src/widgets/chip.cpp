/*
 * Implements a self-painted toggle button whose width depends on its checked state. sizeHint and
 * paintEvent both work out whether a glyph is shown, so they have to agree on that and on the
 * spacing.
 */
#include "widgets/chip.h"

#include "ui_foundation/app_theme.h"
#include "widgets/material_icons.h"

#include <QPainter>

namespace vendrel {

namespace {
constexpr int kHeight = 32;
constexpr int kIcon = 16;
} // namespace

Chip::Chip(const QString &label, char16_t icon, bool checkable, QWidget *parent)
    : QAbstractButton(parent), _icon(icon) {
    setText(label);
    setCheckable(checkable);
    _font = AppTheme::font(TextStyle::bodySmall);
    setFont(_font);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    // Checking a chip without an icon adds a check mark, so the layout must ask for the size
    // again.
    connect(this, &QAbstractButton::toggled, this, [this] { updateGeometry(); });
}

// For a label 50 wide and no icon, an unselected chip is 12 + 4 + 50 + 14 = 80 wide and a selected
// one 12 + 22 + 50 + 14 = 98. A chip with its own icon keeps its width.
QSize Chip::sizeHint() const {
    const bool selected = isCheckable() && isChecked();
    const bool showIcon = _icon != 0 || selected;
    return {12 + (showIcon ? kIcon + 6 : 4) + textAdvance(_font, text()) + 14, kHeight};
}

void Chip::paintEvent(QPaintEvent *) {
    const AppTheme &t = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const bool selected = isCheckable() && isChecked();
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor foreground = !isEnabled() ? withAlpha(t.onSurface, 0.38)
                              : selected   ? t.onSecondaryContainer
                                           : t.onSurfaceVariant;
    painter.setPen(selected ? Qt::NoPen : QPen(isEnabled() ? t.outlineVariant : withAlpha(t.onSurface, 0.12), 1));
    painter.setBrush(selected ? t.secondaryContainer : QColor(0, 0, 0, 0));
    painter.drawRoundedRect(shape, 8, 8);
    if (isEnabled() && (underMouse() || isDown())) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(foreground, isDown() ? 0.12 : 0.08));
        painter.drawRoundedRect(shape, 8, 8);
    }
    int x = 12;
    // A chip's own icon stays when it is selected; the check mark only fills an empty place.
    const char16_t glyph = selected && _icon == 0 ? icons::check : _icon;
    painter.setPen(foreground);
    if (glyph != 0) {
        painter.setFont(materialIconFont(kIcon));
        painter.drawText(QRect(x, (height() - kIcon) / 2, kIcon, kIcon), Qt::AlignCenter, glyphText(glyph));
        x += kIcon + 6;
    } else {
        x += 4;
    }
    painter.setFont(_font);
    // The label is not elided. At the hinted width it has two pixels to spare, since 12 are kept
    // free on the right and the hint counts 14.
    painter.drawText(QRect(x, 0, width() - x - 12, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     text());
}

} // namespace vendrel
