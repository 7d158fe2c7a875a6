/*
 * Keeps its content in one column with equal margins on all sides, and lets setChild replace that
 * content.
 */
#include "widgets/surface_card.h"

#include <QVBoxLayout>

namespace vendrel {

SurfaceCard::SurfaceCard(QWidget *child, int padding, QWidget *parent)
    : QFrame(parent), _layout(new QVBoxLayout(this)), _padding(padding) {
    setProperty("vendrelCard", true);
    setFrameShape(QFrame::NoFrame);
    setAttribute(Qt::WA_StyledBackground);
    _layout->setContentsMargins(padding, padding, padding, padding);
    _layout->setSpacing(12);
    if (child != nullptr) {
        _layout->addWidget(child);
    }
}

void SurfaceCard::setChild(QWidget *child) {
    // Empties the whole column, views added through contentLayout() included. takeAt hands the
    // item over, so it is deleted here; its widget goes later, from the event loop.
    while (QLayoutItem *item = _layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->deleteLater();
        }
        delete item;
    }
    if (child != nullptr) {
        _layout->addWidget(child);
    }
}

} // namespace vendrel
