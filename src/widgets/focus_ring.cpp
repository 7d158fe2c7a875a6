/*
 * Draws a rounded outline over or around a frame while a watched control holds focus that did not
 * come from a mouse click. Event filters on the control and the frame drive it: focus events show
 * and hide the ring, moves and resizes of the frame reposition it.
 */
#include "widgets/focus_ring.h"

#include "ui_foundation/app_theme.h"

#include <QFocusEvent>
#include <QPainter>

namespace vendrel {

FocusRing *FocusRing::add(QWidget *control, QWidget *frame, int radius, int outset) {
    return new FocusRing(control, frame != nullptr ? frame : control, radius, outset);
}

FocusRing::FocusRing(QWidget *control, QWidget *frame, int radius, int outset)
    : QWidget(outset > 0 && frame->parentWidget() != nullptr ? frame->parentWidget() : frame), _control(control),
      _frame(frame), _radius(radius), _outset(outset) {
    setObjectName(QStringLiteral("focusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    control->installEventFilter(this);
    if (frame != control) {
        frame->installEventFilter(this);
    }
    // Outside the frame (now or once the frame has a parent) it goes with it.
    connect(frame, &QObject::destroyed, this, &QObject::deleteLater);
}

QWidget *FocusRing::_host() const {
    if (!_frame) {
        return parentWidget();
    }
    return _outset > 0 && _frame->parentWidget() != nullptr ? _frame->parentWidget() : _frame.data();
}

void FocusRing::_place() {
    if (!_frame || parentWidget() == nullptr) {
        return;
    }
    // Inside the frame its own coordinates apply; beside it, those of the shared parent. A 100 by
    // 40 frame at (10, 20) with outset 4 gives a 108 by 48 ring at (6, 16).
    if (parentWidget() == _frame) {
        setGeometry(_frame->rect());
    } else {
        setGeometry(_frame->geometry().adjusted(-_outset, -_outset, _outset, _outset));
    }
}

bool FocusRing::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::FocusIn:
        if (watched == _control && static_cast<QFocusEvent *>(event)->reason() != Qt::MouseFocusReason) {
            // The frame may have gained or changed its parent since the last focus. Reparenting
            // hides a widget and changes its coordinates, so placing, raising and showing come
            // after it.
            if (QWidget *host = _host(); host != parentWidget()) {
                setParent(host);
            }
            _place();
            raise();
            show();
        }
        break;
    case QEvent::FocusOut:
        if (watched == _control) {
            hide();
        }
        break;
    case QEvent::Resize:
    case QEvent::Move:
        if (watched == _frame) {
            _place();
        }
        break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void FocusRing::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppTheme::current().primary, 2));
    painter.setBrush(Qt::NoBrush);
    // The 2 px pen is centred on the path, so insetting by 1 keeps the whole stroke within the
    // widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), _radius, _radius);
}

} // namespace vendrel
