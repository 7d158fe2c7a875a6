#pragma once

#include "models/tunnel_profile.h"

#include <QPointer>
#include <QString>

#include <optional>

class QWidget;

namespace vendrel {

class AppActionButton;
class AppController;

// The commands the Profiles page offers on one profile, and the rules that
// enable them. Shared by the wide detail and the compact cards.
enum class ProfileAction { doctor, editConfig, editYaml, openFile, openUi, start, stop, restart };

struct ProfileActionState {
    bool enabled = false;
    // Why a disabled button is disabled; none when it says nothing.
    std::optional<QString> disabledReason;
};

// Whether the action is enabled for the profile now, and the localised
// reason of a disabled Start, Stop or Restart.
ProfileActionState profileActionState(const QObject *context, const AppController &controller,
                                      const TunnelProfile &profile, ProfileAction action);

// Runs the action on the current version of the profile (looked up by its
// exact name in the controller's snapshot). Failures become the bottom
// message of the page's window; Doctor opens its report only while page is
// still there.
void runProfileAction(QWidget *page, AppController *controller, const QString &profileName,
                      const TunnelProfile &fallback, ProfileAction action);

// The profile listed under exactly this name, else none.
std::optional<TunnelProfile> listedProfileNamed(const AppController &controller, const QString &name);

} // namespace vendrel
