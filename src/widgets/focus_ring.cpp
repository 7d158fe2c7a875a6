#include "widgets/focus_ring.h"

#include "ui_foundation/app_theme.h"

#include <QFocusEvent>
#include <QPainter>

namespace vendrel {

FocusRing *FocusRing::add(QWidget *control, QWidget *frame, int radius) {
    return new FocusRing(control, frame != nullptr ? frame : control, radius);
}

FocusRing::FocusRing(QWidget *control, QWidget *frame, int radius) : QWidget(frame), _control(control), _radius(radius) {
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
}

bool FocusRing::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::FocusIn:
        if (watched == _control && static_cast<QFocusEvent *>(event)->reason() != Qt::MouseFocusReason) {
            setGeometry(parentWidget()->rect());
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
        if (watched == parentWidget()) {
            setGeometry(parentWidget()->rect());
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
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), _radius, _radius);
}

} // namespace vendrel
