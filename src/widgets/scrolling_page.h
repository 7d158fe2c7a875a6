#pragma once

#include <QList>
#include <QWidget>

#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace vendrel {

class SectionHeader;

// A page of the window that scrolls vertically: its header on top, then a
// column of views that the page swaps out as it rebuilds. The window shell
// gives the page its margins, so the column has none of its own.
//
// A page brings its views up to date with its data in build(). rebuild()
// runs it now; scheduleRebuild() (for a change notification) and a language
// change run one rebuild on the next turn of the event loop, however often
// they come, unless a rebuild ran in between. A page that is not visible
// does no work for them: it rebuilds once when it is shown again.
// afterFirstFrame() runs once, on the turn of the event loop after the page
// was first shown.
class ScrollingPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSpacing = 18;
    // How far outside the page its focus ring lies (the shell keeps a wider
    // margin around every page).
    static constexpr int kFocusRingOutset = 4;

    explicit ScrollingPage(QWidget *parent = nullptr);

    // Builds the views again, keeping the scroll position.
    void rebuild();
    // The scroll area (for tests and for keeping a control in sight).
    QScrollArea *scrollArea() const { return _scroll; }
    void scheduleRebuild();
    bool rebuildPending() const { return _rebuildPending; }
    // A change came while the page was not visible; it rebuilds when shown.
    bool stale() const { return _stale; }

protected:
    // The widget inside the scroll area; the parent of the page's views.
    QWidget *content() const;
    QVBoxLayout *column() const { return _column; }
    // The width the views get.
    int contentWidth() const;
    // Puts a section header with this title, subtitle and actions in place
    // of the previous one.
    void setHeader(const QString &title, const QString &subtitle, const QList<QWidget *> &actions);
    // The header setHeader() put in place, if any.
    SectionHeader *header() const;
    // Puts a rebuilt view in the place of `current` (the old one is deleted
    // later), or below the last view when there is none yet; `current` then
    // points at `next`.
    template <typename View>
    void replaceView(View *&current, View *next) {
        _replace(current, next);
        current = next;
    }
    // Ends the column: the views keep their height at the top.
    void addTrailingStretch();

    virtual void build() = 0;
    virtual void afterFirstFrame() {}

    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _replace(QWidget *current, QWidget *next);

    QScrollArea *_scroll;
    QVBoxLayout *_column;
    QWidget *_header = nullptr;
    bool _shown = false;
    bool _rebuildPending = false;
    bool _stale = false;
    // The position a rebuild keeps until the page has settled.
    std::optional<int> _keptScroll;
};

} // namespace vendrel
