/*
 * Supplies Qt's accessibility layer with an interface for AppActionButton. The button's
 * constructors call install, which registers a factory; Qt then asks that factory by class name
 * and gets an object that reads name, state and actions live from the widget.
 */
#include "widgets/app_action_button_accessible.h"

#include <QAbstractButton>

namespace vendrel {

namespace {

// Qt also asks with the names of base classes, so a subclass of the button is matched too. A null
// result lets Qt go on to other factories.
QAccessibleInterface *createInterface(const QString &className, QObject *object) {
    if (className == QLatin1String("vendrel::AppActionButton")) {
        if (auto *button = qobject_cast<QAbstractButton *>(object)) {
            return new AppActionButtonAccessible(button);
        }
    }
    return nullptr;
}

} // namespace

AppActionButtonAccessible::AppActionButtonAccessible(QAbstractButton *button)
    : QAccessibleWidget(button, QAccessible::Button) {}

// The cast holds because the constructor accepts nothing but a QAbstractButton.
QAbstractButton *AppActionButtonAccessible::_button() const { return static_cast<QAbstractButton *>(widget()); }

QString AppActionButtonAccessible::text(QAccessible::Text t) const {
    if (t == QAccessible::Name) {
        const QString name = widget()->accessibleName();
        return name.isEmpty() ? _button()->text() : name;
    }
    return QAccessibleWidget::text(t);
}

QAccessible::State AppActionButtonAccessible::state() const {
    QAccessible::State s = QAccessibleWidget::state();
    QAbstractButton *button = _button();
    s.pressed = button->isDown();
    s.checkable = button->isCheckable();
    s.checked = button->isChecked();
    return s;
}

// Press is offered only while the button is enabled, ahead of the actions the base class lists.
QStringList AppActionButtonAccessible::actionNames() const {
    QStringList names;
    if (widget()->isEnabled()) {
        names << pressAction();
    }
    return names + QAccessibleWidget::actionNames();
}

void AppActionButtonAccessible::doAction(const QString &actionName) {
    if (actionName == pressAction()) {
        // After the caller has its answer, as a click with the mouse.
        if (widget()->isEnabled()) {
            _button()->animateClick();
        }
        // A press on a disabled button ends here as well, without being passed to the base class.
        return;
    }
    QAccessibleWidget::doAction(actionName);
}

QStringList AppActionButtonAccessible::keyBindingsForAction(const QString &actionName) const {
    if (actionName == pressAction()) {
        return {};
    }
    return QAccessibleWidget::keyBindingsForAction(actionName);
}

void AppActionButtonAccessible::install() {
    // A function-local static is initialised once, so the factory is registered a single time
    // however many buttons are built.
    static const bool installed = [] {
        QAccessible::installFactory(&createInterface);
        return true;
    }();
    (void)installed;
}

} // namespace vendrel
