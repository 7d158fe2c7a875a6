#pragma once

#include <QFont>

#include <QAbstractButton>

namespace vendrel {

// A compact choice or filter: an optional icon and a label in an outlined
// rounded rectangle, filled in the secondary container colour when selected.
class Chip : public QAbstractButton {
    Q_OBJECT
public:
    explicit Chip(const QString &label, char16_t icon = 0, bool checkable = true, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The font the view measures and paints with; a style sheet never changes it.
    QFont _font;
    char16_t _icon;
};

} // namespace vendrel
