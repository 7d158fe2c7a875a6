/*
 * Lays cards out in a grid of full rows, with as many equal columns as the width allows. Measuring
 * and placing share _layout(), which picks the columns, then the card width, then each row's
 * height, and moves items only when told to apply. Hidden items are filtered out first, so they
 * take no cell and do not count towards the columns.
 */
#include "widgets/metric_grid_layout.h"

#include <QWidget>

#include <algorithm>

namespace vendrel {

MetricGridLayout::MetricGridLayout(QWidget *parent, int minimumCardWidth, int maximumCardWidth, int spacing)
    : QLayout(parent), _minimumCardWidth(minimumCardWidth), _maximumCardWidth(maximumCardWidth), _spacing(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items, not the widgets in them, which stay with their parent widget.
MetricGridLayout::~MetricGridLayout() {
    while (QLayoutItem *item = takeAt(0)) {
        delete item;
    }
}

void MetricGridLayout::addItem(QLayoutItem *item) {
    _items.append(item);
    invalidate();
}

QLayoutItem *MetricGridLayout::itemAt(int index) const {
    return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

QLayoutItem *MetricGridLayout::takeAt(int index) {
    if (index < 0 || index >= _items.size()) {
        return nullptr;
    }
    QLayoutItem *item = _items.takeAt(index);
    invalidate();
    return item;
}

QList<QLayoutItem *> MetricGridLayout::_visibleItems() const {
    QList<QLayoutItem *> visible;
    for (QLayoutItem *item : _items) {
        if (!item->isEmpty()) {
            visible.append(item);
        }
    }
    return visible;
}

// Only counts that divide the cards evenly are tried, so no row is left short. With 6 cards at
// least 185 wide, spacing 12 and width 800, 6 columns need 1170, 5 and 4 leave a remainder, and 3
// need 579, so the result is 3. A prime number of cards gets one row or one column. The result is
// at least 1, even without cards, so callers can divide by it.
int MetricGridLayout::columnsFor(int width) const {
    const int cards = static_cast<int>(_visibleItems().size());
    for (int columns = cards; columns > 1; --columns) {
        if (cards % columns == 0 && columns * _minimumCardWidth + (columns - 1) * _spacing <= width) {
            return columns;
        }
    }
    return 1;
}

int MetricGridLayout::_cardWidth(int width, int columns) const {
    const int share = (width - (columns - 1) * _spacing) / columns;
    // Width 800 in 3 columns with spacing 12 gives 776 / 3 = 258 before the maximum applies; the
    // floor of 1 covers areas narrower than their gaps.
    return std::max(1, std::min(share, _maximumCardWidth));
}

int MetricGridLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    return _layout(QRect(0, 0, width, 0), false) + m.top() + m.bottom();
}

QSize MetricGridLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem *item : _visibleItems()) {
        // The largest single card is enough, as the grid can fall back to one column.
        size = size.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize MetricGridLayout::sizeHint() const {
    // Every card in one row at its minimum width.
    const int cards = static_cast<int>(_visibleItems().size());
    const int width = cards == 0 ? 0 : cards * _minimumCardWidth + (cards - 1) * _spacing;
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), _layout(QRect(0, 0, width, 0), false) + m.top() + m.bottom()};
}

void MetricGridLayout::setGeometry(const QRect &rect) {
    QLayout::setGeometry(rect);
    _layout(rect.marginsRemoved(contentsMargins()), true);
}

int MetricGridLayout::_layout(const QRect &area, bool apply) const {
    const QList<QLayoutItem *> items = _visibleItems();
    if (items.isEmpty()) {
        // Without this the final subtraction would give a negative height.
        return 0;
    }
    const int columns = columnsFor(area.width());
    const int cardWidth = _cardWidth(area.width(), columns);
    const auto heightOf = [cardWidth](const QLayoutItem *item) {
        return item->hasHeightForWidth() ? item->heightForWidth(cardWidth) : item->sizeHint().height();
    };
    int y = area.y();
    for (int first = 0; first < items.size(); first += columns) {
        int rowHeight = 0;
        for (int i = first; i < std::min<int>(first + columns, items.size()); ++i) {
            // The tallest card sets the height for its whole row.
            rowHeight = std::max(rowHeight, heightOf(items[i]));
        }
        if (apply) {
            for (int i = first; i < std::min<int>(first + columns, items.size()); ++i) {
                const int x = area.x() + (i - first) * (cardWidth + _spacing);
                items[i]->setGeometry(QRect(x, y, cardWidth, rowHeight));
            }
        }
        y += rowHeight + _spacing;
    }
    // The loop adds a gap after the last row too, so one is taken off.
    return y - _spacing - area.y();
}

} // namespace vendrel
