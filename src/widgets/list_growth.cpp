#include "widgets/list_growth.h"

#include <QBoxLayout>
#include <QWidget>

namespace vendrel {

void showAddedViews(QBoxLayout *list, const QList<QWidget *> &added) {
    QWidget *host = list->parentWidget();
    if (added.isEmpty() || host == nullptr) {
        return;
    }
    const QMargins margins = list->contentsMargins();
    const int width = host->width() - margins.left() - margins.right();
    for (QWidget *view : added) {
        if (view->isVisible()) {
            view->resize(width, view->height());
        } else {
            // Below everything the list shows until it is laid out: shown
            // where it was made, at the top, it would have the views there
            // drawn again.
            view->setGeometry(margins.left(), host->height(), width, view->height());
        }
    }
    if (!host->isVisible()) {
        return;
    }
    list->setEnabled(false);
    for (QWidget *view : added) {
        view->show();
    }
    list->setEnabled(true);
    const int height =
        list->hasHeightForWidth() ? list->totalHeightForWidth(host->width()) : list->totalSizeHint().height();
    if (height > host->height()) {
        host->resize(host->width(), height);
    }
    list->invalidate();
}

} // namespace vendrel
