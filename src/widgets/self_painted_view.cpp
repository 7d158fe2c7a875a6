#include "widgets/self_painted_view.h"

#include <QEvent>
#include <QWidget>

namespace vendrel {

bool takePolishWithoutStyleSheet(QWidget *view, QEvent *event) {
    if (event->type() != QEvent::Polish) {
        return false;
    }
    // Marked as polished, as the style's polish would leave it: a later
    // change of style polishes it again.
    view->setAttribute(Qt::WA_WState_Polished);
    return true;
}

} // namespace vendrel
