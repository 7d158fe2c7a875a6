#pragma once

#include <QPointer>
#include <QWidget>

namespace vendrel {

// The keyboard focus mark of a control that draws none of its own (a
// scroll area, a console, a painted box): a ring in the primary colour
// around it, or around the frame given, while the control has the focus
// from the keyboard. It takes no clicks and no focus of its own. With an
// outset it lies that far outside the frame, in the margin its parent keeps
// around it, for a frame whose content reaches its edges (a page whose title
// and cards start at its very edge): drawn inside, the ring would cross them.
class FocusRing final : public QWidget {
    Q_OBJECT
public:
    static FocusRing *add(QWidget *control, QWidget *frame = nullptr, int radius = 12, int outset = 0);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    FocusRing(QWidget *control, QWidget *frame, int radius, int outset);
    // The ring's parent: the frame, or with an outset the frame's parent
    // once it has one.
    QWidget *_host() const;
    void _place();

    QPointer<QWidget> _control;
    QPointer<QWidget> _frame;
    int _radius;
    int _outset;
};

} // namespace vendrel
