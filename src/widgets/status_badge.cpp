#include "widgets/status_badge.h"

#include "widgets/material_icons.h"
#include "widgets/safe_text.h"

#include <QPainter>
#include <QPainterPath>

namespace vendrel {

namespace {
constexpr int kHeight = 26;
constexpr int kIconSize = 15;
constexpr int kPadding = 10;
constexpr int kGap = 6;
} // namespace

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

QSize StatusBadge::sizeHint() const {
    const int text = textAdvance(_font, _label);
    return {kPadding + kIconSize + kGap + text + kPadding, kHeight};
}

void StatusBadge::paintEvent(QPaintEvent *) {
    const Colors c = currentColors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = pill.height() / 2;
    painter.setPen(c.border ? QPen(*c.border, 1) : Qt::NoPen);
    painter.setBrush(c.background);
    painter.drawRoundedRect(pill, radius, radius);
    painter.setPen(c.foreground);
    painter.setFont(materialIconFont(kIconSize));
    const QRect iconRect(kPadding, (height() - kIconSize) / 2, kIconSize, kIconSize);
    painter.drawText(iconRect, Qt::AlignCenter, glyphText(_icon));
    painter.setFont(_font);
    const QRect textRect(iconRect.right() + 1 + kGap, 0, width() - iconRect.right() - 1 - kGap - kPadding, height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetrics(_font).elidedText(_label, Qt::ElideRight, textRect.width()));
}

} // namespace vendrel
