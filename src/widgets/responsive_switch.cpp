/*
 * Keeps up to two views in one stacked layout and makes one current according to the width.
 * Setters and mode changes both end in _apply(), while modeChanged is emitted only when a resize
 * crosses the breakpoint: with 600, going from 599 to 600 switches to wide.
 */
#include "widgets/responsive_switch.h"

#include <QResizeEvent>
#include <QStackedLayout>

namespace vendrel {

ResponsiveSwitch::ResponsiveSwitch(int breakpoint, QWidget *parent)
    : QWidget(parent), _breakpoint(breakpoint), _stack(new QStackedLayout(this)) {
    _stack->setContentsMargins(0, 0, 0, 0);
    // A provisional mode from the width before any layout; a later resize corrects it.
    _wide = isWideAt(width(), breakpoint);
}

void ResponsiveSwitch::setNarrow(QWidget *narrow) {
    if (_narrow != nullptr) {
        _stack->removeWidget(_narrow);
        // The switch disposes of the view it replaces, so callers must not keep using it.
        _narrow->deleteLater();
    }
    _narrow = narrow;
    if (narrow != nullptr) {
        _stack->addWidget(narrow);
    }
    _apply();
}

void ResponsiveSwitch::setWide(QWidget *wide) {
    if (_wideView != nullptr) {
        _stack->removeWidget(_wideView);
        _wideView->deleteLater();
    }
    _wideView = wide;
    if (wide != nullptr) {
        _stack->addWidget(wide);
    }
    _apply();
}

void ResponsiveSwitch::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    const bool wide = isWideAt(event->size().width(), _breakpoint);
    if (wide != _wide) {
        _wide = wide;
        _apply();
        Q_EMIT modeChanged(wide);
    }
}

void ResponsiveSwitch::_apply() {
    QWidget *shown = _wide ? _wideView : _narrow;
    // With the view for this mode unset, the other one is shown rather than nothing.
    if (shown == nullptr) {
        shown = _wide ? _narrow : _wideView;
    }
    if (shown != nullptr) {
        _stack->setCurrentWidget(shown);
    }
}

} // namespace vendrel
