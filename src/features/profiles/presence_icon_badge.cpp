/*
 * Draws a presence state's glyph over a translucent disc, reading the colour from the current
 * theme at each paint, so a repaint is enough to follow a theme change.
 */
#include "features/profiles/presence_icon_badge.h"

#include "app/app_theme.h"
#include "widgets/material_icons.h"
#include "widgets/presence_presentation.h"

#include <QPainter>

namespace vendrel {

PresenceIconBadge::PresenceIconBadge(TunnelPresenceState state, int diameter, QWidget *parent)
    : QWidget(parent), _state(state), _diameter(diameter) {
    setFixedSize(diameter, diameter);
}

void PresenceIconBadge::paintEvent(QPaintEvent *) {
    const QColor color = presenceStatusColor(AppTheme::current(), _state);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(color, 0.16));
    painter.drawEllipse(rect());
    painter.setPen(color);
    // The fraction is cut off: the default diameter of 34 gives 18.7, so size 18.
    painter.setFont(materialIconFont(int(_diameter * 0.55)));
    painter.drawText(rect(), Qt::AlignCenter, glyphText(presenceIcon(_state)));
}

} // namespace vendrel
