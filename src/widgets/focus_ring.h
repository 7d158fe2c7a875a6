#pragma once

#include <QPointer>
#include <QWidget>

namespace vendrel {

// The keyboard focus mark of a control that draws none of its own (a
// scroll area, a console, a painted box): a ring in the primary colour
// around it, or around the frame given, while the control has the focus
// from the keyboard. It takes no clicks and no focus of its own.
class FocusRing final : public QWidget {
    Q_OBJECT
public:
    static FocusRing *add(QWidget *control, QWidget *frame = nullptr, int radius = 12);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    FocusRing(QWidget *control, QWidget *frame, int radius);

    QPointer<QWidget> _control;
    int _radius;
};

} // namespace vendrel
