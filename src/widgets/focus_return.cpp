#include "widgets/focus_return.h"

#include <QApplication>
#include <QEvent>
#include <QList>
#include <QTimer>

namespace vendrel {

namespace {

bool takesTabFocus(const QWidget *widget) {
    return widget->isEnabled() && widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}

// The nearest ancestor a screen reader can name, else the parent.
QWidget *parkFor(QWidget *target) {
    for (QWidget *up = target->parentWidget(); up != nullptr && !up->isWindow(); up = up->parentWidget()) {
        if (!up->accessibleName().isEmpty() && up->isVisible()) {
            return up;
        }
    }
    return target->parentWidget();
}

} // namespace

void FocusReturn::hold(QWidget *target) {
    if (target == nullptr) {
        return;
    }
    QWidget *park = parkFor(target);
    if (park == nullptr || !park->isVisible()) {
        return;
    }
    new FocusReturn(target, park);
}

FocusReturn::FocusReturn(QWidget *target, QWidget *park) : QObject(park), _target(target), _park(park) {
    // One hand-back at a time for a park: a newer one replaces it.
    for (FocusReturn *other : park->findChildren<FocusReturn *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (other != this) {
            other->deleteLater();
        }
    }
    park->setFocus(Qt::OtherFocusReason);
    qApp->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (now != nullptr && now != _park && now != _target) {
            deleteLater(); // the user went elsewhere
        }
    });
}

bool FocusReturn::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    if ((type == QEvent::EnabledChange || type == QEvent::Show) && !_checkPending && _park && watched->isWidgetType() &&
        (watched == _target || _park->isAncestorOf(static_cast<QWidget *>(watched)))) {
        // After the whole change (a card enables its buttons one by one).
        _checkPending = true;
        QTimer::singleShot(0, this, &FocusReturn::_check);
    }
    return QObject::eventFilter(watched, event);
}

void FocusReturn::_check() {
    _checkPending = false;
    if (!_park) {
        deleteLater();
        return;
    }
    QWidget *focus = QApplication::focusWidget();
    if (focus != nullptr && focus != _park) {
        deleteLater();
        return;
    }
    QWidget *next = nullptr;
    if (_target && takesTabFocus(_target)) {
        next = _target;
    } else {
        // The usable control nearest the target in Tab order, the next one
        // before the previous at the same distance (after Start, Stop).
        QList<QWidget *> chain;
        int at = -1;
        for (QWidget *widget = _park->nextInFocusChain(); widget != nullptr && widget != _park;
             widget = widget->nextInFocusChain()) {
            if (!_park->isAncestorOf(widget)) {
                break;
            }
            if (widget == _target) {
                at = int(chain.size());
            }
            chain.append(widget);
        }
        int best = -1;
        for (int i = 0; i < int(chain.size()); ++i) {
            QWidget *widget = chain.at(i);
            if (!takesTabFocus(widget) || widget->focusProxy() != nullptr) {
                continue;
            }
            const int distance = at < 0 ? i : (i > at ? 2 * (i - at) - 1 : 2 * (at - i));
            if (best < 0 || distance < best) {
                best = distance;
                next = widget;
            }
        }
    }
    if (next != nullptr) {
        next->setFocus(Qt::OtherFocusReason);
        deleteLater();
    }
}

} // namespace vendrel
