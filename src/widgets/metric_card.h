#pragma once

#include "widgets/surface_card.h"

class QLabel;

namespace vendrel {

class ElidedLabel;

// A metric tile: an icon in a rounded primary-container square, then the
// label and the large value, each one line cut with an ellipsis, and the
// caption, which wraps rather than being cut while the card has room below;
// between 185 and 260 px wide. A value too long for the card steps down to
// smaller bold sizes before it is cut; while the label or the value is cut
// the card's tooltip shows all three whole.
class MetricCard : public SurfaceCard {
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 185;
    static constexpr int kMaximumWidth = 260;
    // The value's sizes below the metric style's, largest first.
    static inline const QList<int> kValueShrinkSizes{18, 16, 14};

    MetricCard(char16_t icon, const QString &label, const QString &value, const QString &caption,
               QWidget *parent = nullptr);

    ElidedLabel *labelView() const { return _label; }
    ElidedLabel *valueView() const { return _value; }
    QLabel *captionView() const { return _caption; }
    bool isCut() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    ElidedLabel *_label;
    ElidedLabel *_value;
    QLabel *_caption;
};

} // namespace vendrel
