#pragma once

#include "features/profiles/profile_actions.h"

#include <QPointer>

#include <vector>

namespace vendrel {

class AppActionButton;

// The action buttons the Profiles page has built, so that their enabling and
// tooltips follow every controller notification, and the detail's buttons
// can follow the selection without being made again.
class ProfileActionButtons {
public:
    // A button for the action on the profile; compact buttons carry no
    // tooltip. The label is the action's own unless one is given.
    AppActionButton *make(QWidget *page, AppController *controller, const TunnelProfile &profile,
                          ProfileAction action, bool compact, const QString &label = {});
    // Enables, disables and explains every live button from the controller's
    // state now.
    void refresh();
    // Points a live button at another profile and applies its state.
    void retarget(AppActionButton *button, const TunnelProfile &profile);
    void clear() { _bindings.clear(); }
    // The live buttons of a profile, for tests.
    std::vector<AppActionButton *> buttonsFor(const QString &profileName) const;
    AppActionButton *button(const QString &profileName, ProfileAction action, bool compact = false) const;

private:
    struct Binding {
        QPointer<AppActionButton> button;
        QPointer<QWidget> page;
        QPointer<AppController> controller;
        TunnelProfile profile;
        ProfileAction action;
        bool compact;
    };
    void _apply(const Binding &binding);
    std::vector<Binding> _bindings;
};

} // namespace vendrel
