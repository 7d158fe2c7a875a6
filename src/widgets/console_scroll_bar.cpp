#include "widgets/console_scroll_bar.h"

#include <QStyle>
#include <QStyleOptionSlider>

namespace vendrel {

ConsoleScrollBar::ConsoleScrollBar(QWidget *parent) : QScrollBar(Qt::Vertical, parent) {}

ConsoleScrollBar::Look ConsoleScrollBar::currentLook() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    Look look;
    look.thumb = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    look.atMinimum = option.sliderPosition <= option.minimum;
    look.atMaximum = option.sliderPosition >= option.maximum;
    look.scrollable = option.maximum > option.minimum;
    return look;
}

void ConsoleScrollBar::hold() { ++_held; }

void ConsoleScrollBar::release() {
    if (_held == 0 || --_held > 0 || !_changedWhileHeld) {
        return;
    }
    _changedWhileHeld = false;
    sliderChange(_heldChange);
}

void ConsoleScrollBar::sliderChange(SliderChange change) {
    if (_held > 0) {
        _changedWhileHeld = true;
        _heldChange = _heldChange == SliderOrientationChange ? _heldChange : change;
        return;
    }
    if (_everPainted && change != SliderOrientationChange && isVisible() && currentLook() == _painted) {
        // Nothing on screen moves: no repaint.
        return;
    }
    QScrollBar::sliderChange(change);
}

void ConsoleScrollBar::paintEvent(QPaintEvent *event) {
    _painted = currentLook();
    _everPainted = true;
    QScrollBar::paintEvent(event);
}

} // namespace vendrel
