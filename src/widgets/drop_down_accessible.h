#pragma once

#include <QAccessibleWidget>

class QComboBox;

namespace vendrel {

// How assistive technology sees a drop-down of the program: named by its
// accessible name or its label (the field it stands in, "Runtime API Key"),
// not by the entry it shows, which is its value and (unless it has one of
// its own) its description; opened by its actions as a click would.
class DropDownAccessible : public QAccessibleWidget {
public:
    explicit DropDownAccessible(QComboBox *box);

    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    // The list of entries, as the toolkit's own drop-down gives it: its
    // chosen entry is the one shown.
    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QStringList actionNames() const override;
    void doAction(const QString &actionName) override;

    // Registers the interface for every drop-down (once); before the first
    // drop-down is filled, as the toolkit makes a box's interface once.
    static void install();

private:
    QComboBox *_box() const;
};

} // namespace vendrel
