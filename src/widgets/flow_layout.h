#pragma once

#include <QLayout>
#include <QList>

namespace vendrel {

// Lays its items out in rows, left to right, starting a new row when the
// next item would not fit; rows can be aligned to the right (action rows).
class FlowLayout : public QLayout {
    Q_OBJECT
public:
    explicit FlowLayout(QWidget *parent = nullptr, int horizontalSpacing = 8, int verticalSpacing = 8);
    ~FlowLayout() override;

    void setRowAlignment(Qt::Alignment alignment) { _rowAlignment = alignment; invalidate(); }

    void addItem(QLayoutItem *item) override;
    int count() const override { return static_cast<int>(_items.size()); }
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    int _layout(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> _items;
    int _hSpacing;
    int _vSpacing;
    Qt::Alignment _rowAlignment = Qt::AlignLeft;
};

} // namespace vendrel
