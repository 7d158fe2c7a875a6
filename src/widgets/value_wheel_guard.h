#pragma once

#include <QObject>

namespace vendrel {

// Watches every widget of the application: a drop-down, spin box or slider
// takes the mouse wheel only while it has the keyboard focus, so a wheel
// turned to scroll a page or dialog is never caught by whatever control
// comes under the pointer and changes its value unseen. Without the focus
// the wheel goes on to the control's parents (the scroll area); the wheel
// never gives such a control the focus either.
class ValueWheelGuard final : public QObject {
    Q_OBJECT
public:
    explicit ValueWheelGuard(QObject *parent = nullptr);

    // Whether the widget is a value control the guard keeps from the wheel
    // while it lacks the focus (scroll bars are not: they only scroll).
    static bool guards(const QObject *object);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

} // namespace vendrel
