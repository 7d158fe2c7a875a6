/*
 * Supplies the accessibility interface for combo boxes through a factory that install registers
 * with Qt. Name, value, state and actions are read from the box at the time of asking, so nothing
 * here has to be kept in step with it. The popup's view is the single child.
 */
#include "widgets/drop_down_accessible.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QTimer>

namespace vendrel {

namespace {

QAccessibleInterface *createInterface(const QString &className, QObject *object) {
    // Qt asks with the object's class name and then its base classes' names, so subclasses of
    // QComboBox get here too. A null answer lets another factory try.
    if (className == QLatin1String("QComboBox")) {
        if (auto *box = qobject_cast<QComboBox *>(object)) {
            return new DropDownAccessible(box);
        }
    }
    return nullptr;
}

} // namespace

DropDownAccessible::DropDownAccessible(QComboBox *box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

// The cast holds because the constructor accepts nothing but a QComboBox.
QComboBox *DropDownAccessible::_box() const { return static_cast<QComboBox *>(widget()); }

QString DropDownAccessible::text(QAccessible::Text t) const {
    switch (t) {
    case QAccessible::Name: {
        // The accessible name, else the label whose buddy the box is.
        const QString name = QAccessibleWidget::text(QAccessible::Name);
        return name.isEmpty() ? _box()->currentText() : name;
    }
    case QAccessible::Value: return _box()->currentText();
    case QAccessible::Description: {
        // Where only a name and a description are read (AT-SPI), the entry
        // shown is said with the field's name.
        const QString own = QAccessibleWidget::text(QAccessible::Description);
        return own.isEmpty() ? _box()->currentText() : own;
    }
    default: return QAccessibleWidget::text(t);
    }
}

QAccessible::State DropDownAccessible::state() const {
    QAccessible::State s = QAccessibleWidget::state();
    s.expandable = true;
    s.expanded = _box()->view() != nullptr && _box()->view()->isVisible();
    s.collapsed = !s.expanded;
    return s;
}

int DropDownAccessible::childCount() const { return _box()->view() != nullptr ? 1 : 0; }

QAccessibleInterface *DropDownAccessible::child(int index) const {
    // Index 0 is the one valid index, matching childCount and indexOfChild.
    if (index != 0 || _box()->view() == nullptr) {
        return nullptr;
    }
    return QAccessible::queryAccessibleInterface(_box()->view());
}

int DropDownAccessible::indexOfChild(const QAccessibleInterface *child) const {
    return child != nullptr && _box()->view() != nullptr && child->object() == _box()->view() ? 0 : -1;
}

QStringList DropDownAccessible::actionNames() const {
    QStringList names;
    if (widget()->isEnabled()) {
        names << showMenuAction() << pressAction();
    }
    return names + QAccessibleWidget::actionNames();
}

void DropDownAccessible::doAction(const QString &actionName) {
    if (actionName == showMenuAction() || actionName == pressAction()) {
        // After the caller has its answer.
        if (widget()->isEnabled()) {
            // The zero timer opens the popup from the event loop. With the box as context, the
            // call is dropped if the box is destroyed first.
            QTimer::singleShot(0, _box(), [box = _box()] { box->showPopup(); });
        }
        // On a disabled box the action ends here without effect, in line with actionNames, which
        // leaves both out.
        return;
    }
    QAccessibleWidget::doAction(actionName);
}

void DropDownAccessible::install() {
    // The function-local static runs the lambda on the first call; later calls find it
    // initialised. Qt asks the newest factory first, so this one comes before those already
    // installed.
    static const bool installed = [] {
        QAccessible::installFactory(&createInterface);
        return true;
    }();
    (void)installed;
}

} // namespace vendrel
