#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace vendrel {

// Keeps the keyboard where the user was when the control that has it
// cannot keep it for a while (disabled while its command runs, or not yet
// usable when a dialog closes): the focus waits on the control's nearest
// named ancestor (its card, its panel), not on whatever the toolkit finds
// next (the navigation rail), and goes back to the control once it can take
// it again, or else to the first control beside it that becomes usable.
// The hand-back is dropped once the user puts the focus anywhere else.
class FocusReturn final : public QObject {
    Q_OBJECT
public:
    // Parks the focus near the target and hands it back later.
    static void hold(QWidget *target);

private:
    FocusReturn(QWidget *target, QWidget *park);
    bool eventFilter(QObject *watched, QEvent *event) override;
    void _check();

    QPointer<QWidget> _target;
    QPointer<QWidget> _park;
    bool _checkPending = false;
};

} // namespace vendrel
