#pragma once

#include <QRect>
#include <QScrollBar>

namespace vendrel {

// A vertical scroll bar for a streaming console. A console that takes new
// lines at its end while old ones fall out at the front changes the bar's
// range several times a second without moving its thumb by a pixel; this bar
// repaints only when what it draws changes (the thumb's place and size, or
// whether it stands at either end). While held (one edit of the console
// that grows, trims and scrolls it), changes are weighed only when the hold
// ends, so that a thumb that moves away and back within it repaints nothing.
class ConsoleScrollBar : public QScrollBar {
    Q_OBJECT

public:
    explicit ConsoleScrollBar(QWidget *parent = nullptr);

    void hold();
    void release();

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct Look {
        QRect thumb;
        bool atMinimum = false;
        bool atMaximum = false;
        bool scrollable = false;

        bool operator==(const Look &other) const = default;
    };
    Look currentLook() const;

    Look _painted;
    bool _everPainted = false;
    int _held = 0;
    bool _changedWhileHeld = false;
    SliderChange _heldChange = SliderValueChange;
};

} // namespace vendrel
