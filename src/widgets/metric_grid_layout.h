#pragma once

#include <QLayout>
#include <QList>

namespace vendrel {

// Lays metric cards out in equal columns with every row full: the number of
// columns is the largest divisor of the card count (6, 3, 2 or 1 for six
// cards) that keeps each card at least its minimum width. The cards share the
// width equally, up to their maximum width, and stand from the left; all
// cards of a row take the height of the tallest.
class MetricGridLayout : public QLayout {
    Q_OBJECT
public:
    MetricGridLayout(QWidget *parent, int minimumCardWidth, int maximumCardWidth, int spacing = 14);
    ~MetricGridLayout() override;

    // The columns the given width holds.
    int columnsFor(int width) const;
    int columns() const { return columnsFor(contentsRect().width()); }

    void addItem(QLayoutItem *item) override;
    int count() const override { return static_cast<int>(_items.size()); }
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    QList<QLayoutItem *> _visibleItems() const;
    int _cardWidth(int width, int columns) const;
    int _layout(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> _items;
    int _minimumCardWidth;
    int _maximumCardWidth;
    int _spacing;
};

} // namespace vendrel
