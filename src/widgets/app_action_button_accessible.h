#pragma once

#include <QAccessibleWidget>

class QAbstractButton;

namespace vendrel {

// How assistive technology sees an AppActionButton: a push button read by
// its label exactly as painted (an "&" is a letter, not a mnemonic), or by
// its accessible name when it shows only an icon, and pressed by its
// "Press" action as a click would.
class AppActionButtonAccessible : public QAccessibleWidget {
public:
    explicit AppActionButtonAccessible(QAbstractButton *button);

    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    QStringList actionNames() const override;
    void doAction(const QString &actionName) override;
    QStringList keyBindingsForAction(const QString &actionName) const override;

    // Registers the interface for every AppActionButton (once).
    static void install();

private:
    QAbstractButton *_button() const;
};

} // namespace vendrel
