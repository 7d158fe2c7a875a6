/*
 * Draws a one-line pill with an icon glyph and a label. The constructor and setStatus fill the
 * same fields, and each paint works out the colours anew from them and the current theme. The size
 * is fixed to sizeHint, which adds up the same paddings, icon box and font that painting uses, so
 * the label is elided only when the badge gets less width than it asked for.
 */
#include "widgets/status_badge.h"

#include "widgets/material_icons.h"
#include "widgets/safe_text.h"
#include "widgets/self_painted_view.h"

#include <QPainter>
#include <QPainterPath>

namespace vendrel {

StatusBadge::StatusBadge(const QString &label, char16_t icon, bool positive, std::optional<QColor> color,
                         QWidget *parent)
    : QWidget(parent), _label(label), _icon(icon), _positive(positive), _color(std::move(color)) {
    _font = AppTheme::font(TextStyle::label);
    setFont(_font);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(label);
}

StatusBadge::Colors StatusBadge::colors(const AppTheme &theme, bool positive, const std::optional<QColor> &color) {
    if (color) {
        return {*color, withAlpha(*color, positive ? 0.18 : 0.12), withAlpha(*color, 0.42)};
    }
    if (positive) {
        return {theme.onTertiaryContainer, theme.tertiaryContainer, std::nullopt};
    }
    return {theme.onSurfaceVariant, theme.surfaceContainerHighest, std::nullopt};
}

void StatusBadge::setStatus(const QString &label, char16_t icon, bool positive, std::optional<QColor> color) {
    if (label == _label && icon == _icon && positive == _positive && color == _color) {
        return;
    }
    // The label is the one field that enters sizeHint: the icon sits in a fixed box, so a new icon
    // or colour needs a repaint but no new layout.
    const bool resized = label != _label;
    _label = label;
    _icon = icon;
    _positive = positive;
    _color = std::move(color);
    setAccessibleName(label);
    if (resized) {
        updateGeometry();
    }
    update();
}

QSize StatusBadge::sizeHint() const {
    // A label 60 px wide gives 10 + 15 + 6 + 60 + 10 = 101 px.
    const int text = textAdvance(_font, _label);
    return {kPadding + kIconSize + kGap + text + kPadding, kHeight};
}

QRect StatusBadge::paintPillAndIcon(QPainter &painter, qreal radius) const {
    const Colors c = currentColors();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // A 1 px pen is centred on the path, so the half pixel taken off each side keeps the border
    // inside the widget and on whole pixels.
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(c.border ? QPen(*c.border, 1) : Qt::NoPen);
    painter.setBrush(c.background);
    painter.drawRoundedRect(pill, radius, radius);
    painter.setPen(c.foreground);
    painter.setFont(materialIconFont(kIconSize));
    const QRect iconRect(kPadding, (height() - kIconSize) / 2, kIconSize, kIconSize);
    painter.drawText(iconRect, Qt::AlignCenter, glyphText(_icon));
    // right() is the last column inside the rectangle, hence the + 1: the icon covers columns 10
    // to 24 and the text starts at 31.
    const int left = iconRect.right() + 1 + kGap;
    return QRect(left, 0, width() - left - kPadding, height());
}

void StatusBadge::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // Half the pill's height after its inset, 12.5 for 26 px, so the ends are half circles. The
    // painter comes back with the foreground pen set, which the label is drawn with.
    const QRect textRect = paintPillAndIcon(painter, (height() - 1) / 2.0);
    painter.setFont(_font);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetrics(_font).elidedText(_label, Qt::ElideRight, textRect.width()));
}

bool StatusBadge::event(QEvent *event) {
    return takePolishWithoutStyleSheet(this, event) || QWidget::event(event);
}

} // namespace vendrel
