#pragma once

#include <QList>

class QBoxLayout;
class QWidget;

namespace vendrel {

// Shows views just added to a shown vertical list (a page's cards or rows
// inside a scroll area), each made as wide as the list first. Qt lays a
// shown widget's parent out at once, at the height it has: a list shown
// card by card would squeeze every view above the new one into the height
// the list had, once per view, and lay each out again. The list is instead
// made as tall as its views before it is laid out, so the views shown
// before keep their geometry and only the new ones are laid out; the new
// views are shown below the list's foot, so that nothing shown above them
// is drawn again (with a host of static contents, not even the host). A
// list not shown yet shows its views with itself.
void showAddedViews(QBoxLayout *list, const QList<QWidget *> &added);

} // namespace vendrel
