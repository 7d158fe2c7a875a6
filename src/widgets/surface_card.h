#pragma once

#include <QFrame>

class QVBoxLayout;

namespace vendrel {

// A card in the theme's flat style: card colour, 14 px corners, a 1 px
// border, its content inside the given inner margin on four sides.
class SurfaceCard : public QFrame {
    Q_OBJECT
public:
    explicit SurfaceCard(QWidget *child = nullptr, int padding = 18, QWidget *parent = nullptr);

    // The column the content sits in; add further views here.
    QVBoxLayout *contentLayout() const { return _layout; }
    void setChild(QWidget *child);
    int padding() const { return _padding; }

private:
    QVBoxLayout *_layout;
    int _padding;
};

} // namespace vendrel
