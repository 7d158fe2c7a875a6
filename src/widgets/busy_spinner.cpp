/*
 * Draws a faint full ring with a brighter arc over it, and a timer that runs between the show and
 * hide events advances the arc.
 */
#include "widgets/busy_spinner.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/motion.h"

#include <QPainter>

namespace vendrel {

BusySpinner::BusySpinner(int size, QWidget *parent) : QWidget(parent), _size(size) {
    setFixedSize(size, size);
    _timer.setInterval(16);
    connect(&_timer, &QTimer::timeout, this, [this] {
        // Six degrees every 16 ms makes 60 steps, or roughly one second, per turn.
        _angle = (_angle + 6) % 360;
        update();
    });
}

void BusySpinner::showEvent(QShowEvent *event) {
    if (motionEnabled()) {
        _timer.start();
    }
    QWidget::showEvent(event);
}

void BusySpinner::hideEvent(QHideEvent *event) {
    _timer.stop();
    QWidget::hideEvent(event);
}

void BusySpinner::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke is an eighth of the size but at least 2: size 20 gives 2.5, size 12 gives 2.
    const qreal pen = std::max(2.0, _size / 8.0);
    const QRectF ring = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    painter.setPen(QPen(withAlpha(AppTheme::current().primary, 0.18), pen));
    painter.drawEllipse(ring);
    painter.setPen(QPen(AppTheme::current().primary, pen, Qt::SolidLine, Qt::RoundCap));
    // Subtracting the angle turns the arc clockwise: at 0 it starts at the top, at 90 on the
    // right.
    painter.drawArc(ring, (90 - _angle) * 16, -100 * 16);
}

} // namespace vendrel
