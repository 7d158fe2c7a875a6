/*
 * Builds the buttons for the actions on a tunnel profile and keeps them in step with the
 * controller's state. make() records each button in a binding with its page, controller, profile
 * and action, and _apply() turns a binding into a click command and a tooltip. refresh() drops
 * dead bindings and applies the rest again, while retarget() swaps the profile of one binding and
 * applies it. The rules come from profileActionState() and the work is done by runProfileAction().
 */
#include "features/profiles/profile_action_buttons.h"

#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "widgets/app_action_button.h"
#include "widgets/material_icons.h"

#include <algorithm>

namespace vendrel {

namespace {

struct ActionLook {
    const char *key;
    char16_t icon;
    bool primary;
    bool external;
};

// The key is used twice by make(), to look up the label and to name the button object, so a change
// here changes both.
ActionLook lookOf(ProfileAction action) {
    switch (action) {
    case ProfileAction::doctor: return {"doctor", icons::healthShield, false, false};
    case ProfileAction::editConfig: return {"editConfig", icons::tune, false, false};
    case ProfileAction::editYaml: return {"editYaml", icons::code, false, false};
    case ProfileAction::openFile: return {"openFile", icons::description, false, false};
    case ProfileAction::openUi: return {"openUi", icons::openInNew, false, true};
    case ProfileAction::start: return {"start", icons::playArrow, true, false};
    case ProfileAction::stop: return {"stop", icons::stop, false, false};
    case ProfileAction::restart: return {"restart", icons::restart, false, false};
    }
    // Reached only by a value outside the enum, since the switch returns for each enumerator.
    return {"doctor", 0, false, false};
}

} // namespace

AppActionButton *ProfileActionButtons::make(QWidget *page, AppController *controller, const TunnelProfile &profile,
                                            ProfileAction action, bool compact, const QString &label) {
    const ActionLook look = lookOf(action);
    auto *button = new AppActionButton(label.isEmpty() ? localizedText(page, QString::fromLatin1(look.key)) : label,
                                       look.icon, {}, look.primary, look.external);
    // Start is named "start", or "startCompact" in its compact form, so the two can be told apart.
    button->setObjectName(QString::fromLatin1(look.key) + (compact ? QStringLiteral("Compact") : QString()));
    Binding binding{button, page, controller, profile, action, compact};
    // The first state is set while the local binding is still whole; the next line moves it into
    // the list.
    _apply(binding);
    _bindings.push_back(std::move(binding));
    return button;
}

void ProfileActionButtons::refresh() {
    // A QPointer turns null when its object is deleted, so destroyed buttons drop out here. Losing
    // the page or the controller drops the binding too, even if the button lives on.
    _bindings.erase(std::remove_if(_bindings.begin(), _bindings.end(),
                                   [](const Binding &b) { return !b.button || !b.controller || !b.page; }),
                    _bindings.end());
    for (const Binding &binding : _bindings) {
        _apply(binding);
    }
}

void ProfileActionButtons::retarget(AppActionButton *button, const TunnelProfile &profile) {
    for (Binding &binding : _bindings) {
        // A button without a binding is left as it is.
        if (binding.button == button) {
            binding.profile = profile;
            _apply(binding);
            return;
        }
    }
}

void ProfileActionButtons::_apply(const Binding &binding) {
    if (!binding.button || !binding.controller || !binding.page) {
        return;
    }
    AppController *controller = binding.controller;
    // The bound profile is a copy from make() or retarget(), so the listed version of the same
    // name wins. The copy serves while the name is not listed.
    const std::optional<TunnelProfile> listed = listedProfileNamed(*controller, binding.profile.name());
    const TunnelProfile &profile = listed ? *listed : binding.profile;
    const ProfileActionState state = profileActionState(binding.page, *controller, profile, binding.action);
    if (state.enabled) {
        QPointer<QWidget> page = binding.page;
        QPointer<AppController> c = binding.controller;
        const QString name = profile.name();
        // The click handler outlives this call, and profile may refer to the local listed, so the
        // handler captures copies.
        const TunnelProfile fallback = profile;
        const ProfileAction action = binding.action;
        binding.button->setAction([page, c, name, fallback, action] {
            if (page && c) {
                // The rule may have turned false meanwhile; the command tests again.
                runProfileAction(page, c, name, fallback, action);
            }
        });
    } else {
        binding.button->setAction({});
    }
    // Set on each call, so that an empty text removes the reason left by an earlier disabled
    // state.
    binding.button->setPlainToolTip(!binding.compact && !state.enabled && state.disabledReason ? *state.disabledReason
                                                                                               : QString());
}

std::vector<AppActionButton *> ProfileActionButtons::buttonsFor(const QString &profileName) const {
    std::vector<AppActionButton *> buttons;
    for (const Binding &binding : _bindings) {
        // The bound name counts, so a retargeted button is found under its new profile.
        if (binding.button && binding.profile.name() == profileName) {
            buttons.push_back(binding.button);
        }
    }
    return buttons;
}

AppActionButton *ProfileActionButtons::button(const QString &profileName, ProfileAction action, bool compact) const {
    for (const Binding &binding : _bindings) {
        if (binding.button && binding.profile.name() == profileName && binding.action == action &&
            binding.compact == compact) {
            return binding.button;
        }
    }
    return nullptr;
}

} // namespace vendrel
