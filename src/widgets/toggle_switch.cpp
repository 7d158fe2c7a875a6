/*
 * Paints a checkable button as a track with a round knob, choosing the colours from the checked
 * and enabled states and the current theme. The state itself, clicks and keys are
 * QAbstractButton's.
 */
#include "widgets/toggle_switch.h"

#include "ui_foundation/app_theme.h"

#include <QPainter>

namespace vendrel {

ToggleSwitch::ToggleSwitch(bool checked, QWidget *parent) : QAbstractButton(parent) {
    setCheckable(true);
    setChecked(checked);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleSwitch::paintEvent(QPaintEvent *) {
    const AppTheme &t = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 52 x 32 track is centred in a larger widget. The 1 px inset leaves room for the 2 px
    // outline, half of which falls outside the path.
    const QRectF track = QRectF(0, 0, 52, 32).translated((width() - 52) / 2.0, (height() - 32) / 2.0)
                             .adjusted(1, 1, -1, -1);
    const bool on = isChecked();
    const double fade = isEnabled() ? 1.0 : 0.38;
    if (on) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(isEnabled() ? t.primary : t.onSurface, isEnabled() ? 1.0 : 0.12));
    } else {
        painter.setPen(QPen(withAlpha(t.outline, fade), 2));
        painter.setBrush(withAlpha(t.surfaceContainerHighest, isEnabled() ? 1.0 : 0.12));
    }
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = on ? 24 : 16;
    // The inset track is 50 x 30, so the knob's centre lies 15 px from the end it rests at, which
    // is also the centre of that rounded end.
    const QPointF centre(on ? track.right() - track.height() / 2 : track.left() + track.height() / 2,
                         track.center().y());
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? (isEnabled() ? t.onPrimary : t.surface) : withAlpha(t.outline, fade));
    painter.drawEllipse(centre, knob / 2, knob / 2);
    if (hasFocus()) {
        painter.setPen(QPen(withAlpha(t.primary, 0.5), 2));
        painter.setBrush(Qt::NoBrush);
        // Undoes the inset; the radius grows by the same pixel, from 15 to 16, so the ring stays
        // parallel to the track.
        painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), track.height() / 2 + 1, track.height() / 2 + 1);
    }
}

} // namespace vendrel
