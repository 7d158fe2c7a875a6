#pragma once

#include <QWidget>

class QStackedLayout;

namespace vendrel {

// Shows one of two layouts of the same content by the width available to it:
// the wide one from the breakpoint up, the narrow one below. widthChanged
// tells callers that build the content themselves which form to build.
class ResponsiveSwitch : public QWidget {
    Q_OBJECT
public:
    explicit ResponsiveSwitch(int breakpoint, QWidget *parent = nullptr);

    static bool isWideAt(int availableWidth, int breakpoint) { return availableWidth >= breakpoint; }

    int breakpoint() const { return _breakpoint; }
    bool isWide() const { return _wide; }
    void setNarrow(QWidget *narrow);
    void setWide(QWidget *wide);
    QWidget *narrowView() const { return _narrow; }
    QWidget *wideView() const { return _wideView; }

Q_SIGNALS:
    void modeChanged(bool wide);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _apply();

    int _breakpoint;
    bool _wide = false;
    QStackedLayout *_stack;
    QWidget *_narrow = nullptr;
    QWidget *_wideView = nullptr;
};

} // namespace vendrel
