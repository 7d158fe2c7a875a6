#pragma once

#include <QPixmap>
#include <QWidget>

namespace vendrel {

// The application icon clipped to rounded corners (radius 12); a rounded
// tile in the primary colour with a "V" when the icon file is missing.
class BrandMark : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 40;
    static constexpr int kRadius = 12;

    explicit BrandMark(QWidget *parent = nullptr);

    bool hasIcon() const { return !_icon.isNull(); }
    QSize sizeHint() const override { return {kSize, kSize}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap _icon;
};

} // namespace vendrel
