#include "widgets/value_wheel_guard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>
#include <QWidget>

namespace vendrel {

ValueWheelGuard::ValueWheelGuard(QObject *parent) : QObject(parent) {}

bool ValueWheelGuard::guards(const QObject *object) {
    if (qobject_cast<const QComboBox *>(object) != nullptr || qobject_cast<const QAbstractSpinBox *>(object) != nullptr) {
        return true;
    }
    return qobject_cast<const QAbstractSlider *>(object) != nullptr && qobject_cast<const QScrollBar *>(object) == nullptr;
}

bool ValueWheelGuard::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    if ((type != QEvent::Wheel && type != QEvent::Polish) || !guards(watched)) {
        return QObject::eventFilter(watched, event);
    }
    auto *widget = static_cast<QWidget *>(watched);
    if (type == QEvent::Polish) {
        // The wheel gives no focus: Tab and a click still do.
        if ((widget->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) {
            widget->setFocusPolicy(Qt::StrongFocus);
        }
        return QObject::eventFilter(watched, event);
    }
    if (widget->hasFocus()) {
        return QObject::eventFilter(watched, event);
    }
    // Not delivered and not accepted: the application hands the wheel on
    // to the parent, up to the scroll area.
    event->ignore();
    return true;
}

} // namespace vendrel
