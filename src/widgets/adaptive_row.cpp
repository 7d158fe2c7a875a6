/*
 * A row that switches between a horizontal and a vertical box layout as its own width crosses a
 * breakpoint. Adding a view, changing the stretch mode and crossing the breakpoint all go through
 * _apply(), which sets direction, stretches, alignment and size policies together.
 * heightForWidth() works out the same arrangement for a width that is only being asked about, so
 * its shares must keep matching those _apply() sets.
 */
#include "widgets/adaptive_row.h"

#include <QBoxLayout>
#include <QFrame>
#include <QResizeEvent>

namespace vendrel {

AdaptiveRow::AdaptiveRow(int breakpoint, int spacing, QWidget *parent)
    : QWidget(parent), _breakpoint(breakpoint), _layout(new QBoxLayout(QBoxLayout::TopToBottom, this)) {
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(spacing);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// Views, stretches and layout items share one index, which _apply() relies on, so all three are
// appended together. Applying again gives the new view its policy and stretch at once.
void AdaptiveRow::addView(QWidget *view, int stretch) {
    _views.append(view);
    _stretches.append(stretch);
    _layout->addWidget(view);
    _apply(_sideBySide);
}

void AdaptiveRow::setStretchToTallest(bool stretch) {
    _stretchToTallest = stretch;
    _apply(_sideBySide);
}

// The layout around the row asks the row's own layout for its height at a
// width (Qt does so for any widget with a layout), and that layout has none
// unless a view has one: the row then gives its size hint, never "no height".
bool AdaptiveRow::hasHeightForWidth() const { return _layout->hasHeightForWidth(); }

int AdaptiveRow::heightForWidth(int width) const {
    const int spacing = _layout->spacing();
    // Decided from the width asked about, not from _sideBySide, which describes the current
    // arrangement.
    if (sideBySideAt(width, _breakpoint)) {
        int total = 0;
        for (int stretch : _stretches) {
            total += std::max(1, stretch);
        }
        const int free = width - spacing * std::max(0, int(_views.size()) - 1);
        int tallest = 0;
        for (int i = 0; i < _views.size(); ++i) {
            QWidget *view = _views[i];
            // Width 616 with spacing 16 and stretches 1 and 2 leaves 600 free: 200 and 400.
            const int w = total > 0 ? free * std::max(1, _stretches[i]) / total : free;
            const int h = view->hasHeightForWidth() ? view->heightForWidth(w) : view->sizeHint().height();
            tallest = std::max(tallest, h);
        }
        return tallest;
    }
    int height = 0;
    for (QWidget *view : _views) {
        height += view->hasHeightForWidth() ? view->heightForWidth(width) : view->sizeHint().height();
    }
    return height + spacing * std::max(0, int(_views.size()) - 1);
}

void AdaptiveRow::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    const bool sideBySide = sideBySideAt(event->size().width(), _breakpoint);
    // Resizes on the same side of the breakpoint leave the arrangement alone.
    if (sideBySide != _sideBySide) {
        _apply(sideBySide);
    }
}

void AdaptiveRow::_apply(bool sideBySide) {
    _sideBySide = sideBySide;
    _layout->setDirection(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    for (int i = 0; i < _views.size(); ++i) {
        _layout->setStretch(i, sideBySide ? std::max(1, _stretches[i]) : 0);
        // An empty alignment lets a view fill its cell, which gives equal heights; AlignTop leaves
        // it at its own height.
        const Qt::Alignment alignment = sideBySide && !_stretchToTallest ? Qt::AlignTop : Qt::Alignment();
        _layout->setAlignment(_views[i], alignment);
        QSizePolicy policy = _views[i]->sizePolicy();
        // Ignored takes the view's size hint out of the width calculation, so the stretch factors
        // decide the shares.
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        policy.setHorizontalStretch(sideBySide ? std::max(1, _stretches[i]) : 0);
        _views[i]->setSizePolicy(policy);
    }
    _layout->invalidate();
    // Tells the layout around the row that its height needs may have changed.
    updateGeometry();
}

// Sets no colour itself, only a dynamic property that marks the line.
QWidget *makeDivider(QWidget *parent) {
    auto *line = new QFrame(parent);
    line->setProperty("vendrelDivider", true);
    line->setFixedHeight(1);
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return line;
}

} // namespace vendrel
