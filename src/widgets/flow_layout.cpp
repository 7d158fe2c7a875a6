/*
 * Arranges layout items in wrapped rows and works out the height those rows need at a given width.
 * Measuring and placing share one routine, _layout: heightForWidth runs it without touching the
 * items, setGeometry runs it again to move them, so the height promised and the rows placed follow
 * the same rules. Empty items, such as hidden widgets, take neither room nor spacing.
 */
#include "widgets/flow_layout.h"

#include <QWidget>

namespace vendrel {

FlowLayout::FlowLayout(QWidget *parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), _hSpacing(horizontalSpacing), _vSpacing(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items; takeAt returns null once the list is empty, which ends the loop.
FlowLayout::~FlowLayout() {
    while (QLayoutItem *item = takeAt(0)) {
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem *item) {
    _items.append(item);
    invalidate();
}

QLayoutItem *FlowLayout::itemAt(int index) const {
    return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

QLayoutItem *FlowLayout::takeAt(int index) {
    if (index < 0 || index >= _items.size()) {
        return nullptr;
    }
    QLayoutItem *item = _items.takeAt(index);
    invalidate();
    return item;
}

int FlowLayout::heightForWidth(int width) const {
    return _layout(QRect(0, 0, width, 0), false);
}

// Room for the widest and the tallest single item, since rows can break between any two; the
// height of several rows comes from heightForWidth.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem *item : _items) {
        if (!item->isEmpty()) {
            size = size.expandedTo(item->minimumSize());
        }
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // One row holding everything.
    int width = 0;
    int height = 0;
    int visible = 0;
    for (const QLayoutItem *item : _items) {
        if (item->isEmpty()) {
            continue;
        }
        const QSize hint = item->sizeHint();
        width += hint.width() + (visible > 0 ? _hSpacing : 0);
        height = std::max(height, hint.height());
        ++visible;
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect &rect) {
    QLayout::setGeometry(rect);
    _layout(rect, true);
}

int FlowLayout::_layout(const QRect &rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    struct Row {
        QList<QLayoutItem *> items;
        int width = 0;
        int height = 0;
    };
    QList<Row> rows;
    Row row;
    for (QLayoutItem *item : _items) {
        if (item->isEmpty()) {
            continue;
        }
        const QSize hint = item->sizeHint().boundedTo(QSize(std::max(area.width(), 1), QWIDGETSIZE_MAX));
        // With spacing 8 and an area 200 wide, items of 90, 90 and 60 give 90, then 188, then 256,
        // so the third starts a new row. An item alone in its row is accepted at any width,
        // already cut to the area.
        const int needed = row.items.isEmpty() ? hint.width() : row.width + _hSpacing + hint.width();
        if (!row.items.isEmpty() && needed > area.width()) {
            rows.append(row);
            row = Row();
        }
        row.width = row.items.isEmpty() ? hint.width() : row.width + _hSpacing + hint.width();
        row.height = std::max(row.height, hint.height());
        row.items.append(item);
    }
    if (!row.items.isEmpty()) {
        rows.append(row);
    }
    int y = area.y();
    for (const Row &r : rows) {
        int x = area.x();
        if (_rowAlignment & Qt::AlignRight) {
            x = area.x() + std::max(0, area.width() - r.width);
        } else if (_rowAlignment & Qt::AlignHCenter) {
            x = area.x() + std::max(0, (area.width() - r.width) / 2);
        }
        for (QLayoutItem *item : r.items) {
            // Must be bounded exactly as in the first pass, or the items would not match the row's
            // measured width and height.
            const QSize hint = item->sizeHint().boundedTo(QSize(std::max(area.width(), 1), QWIDGETSIZE_MAX));
            if (apply) {
                item->setGeometry(QRect(QPoint(x, y + (r.height - hint.height()) / 2), hint));
            }
            x += hint.width() + _hSpacing;
        }
        y += r.height + _vSpacing;
    }
    // The loop adds spacing after the last row too; rows 30 and 24 high with spacing 8 end at 62,
    // not 70.
    if (!rows.isEmpty()) {
        y -= _vSpacing;
    }
    return y - rect.y() + contentsMargins().bottom();
}

} // namespace vendrel
