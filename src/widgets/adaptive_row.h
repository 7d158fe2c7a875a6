#pragma once

#include <QList>
#include <QWidget>

class QBoxLayout;

namespace vendrel {

// Places its views side by side, with the given stretch factors and aligned
// at the top, when its own width is at least the breakpoint; one above the
// other, each at full width, below it.
class AdaptiveRow : public QWidget {
    Q_OBJECT
public:
    AdaptiveRow(int breakpoint, int spacing = 16, QWidget *parent = nullptr);

    // stretch: the view's share of the width when side by side.
    void addView(QWidget *view, int stretch = 1);
    // Side by side views take the height of the tallest.
    void setStretchToTallest(bool stretch);
    bool isSideBySide() const { return _sideBySide; }
    int breakpoint() const { return _breakpoint; }
    static bool sideBySideAt(int width, int breakpoint) { return width >= breakpoint; }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _apply(bool sideBySide);

    int _breakpoint;
    bool _sideBySide = false;
    bool _stretchToTallest = false;
    QBoxLayout *_layout;
    QList<QWidget *> _views;
    QList<int> _stretches;
};

// A one-pixel line in the theme's divider colour.
QWidget *makeDivider(QWidget *parent = nullptr);

} // namespace vendrel
