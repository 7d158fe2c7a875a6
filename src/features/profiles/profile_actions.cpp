/*
 * Decides whether an action on a tunnel profile is enabled, and runs it. profileActionState() only
 * reads the controller and the profile, while runProfileAction() looks the profile up again by
 * name and hands a coroutine to startCommand(). For Stop and Restart both ask
 * projectRunningProfile() first, so that the button's rule and the command it runs pick the same
 * target, the project or the single tunnel.
 */
#include "features/profiles/profile_actions.h"

#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "controllers/profile_supervision.h"
#include "widgets/command_feedback.h"
#include "widgets/profile_dialogs.h"

#include <QPointer>
#include <QWidget>

namespace vendrel {

// Returns a copy, so the result stays valid when the snapshot is replaced. The match is
// case-sensitive, and without a snapshot there is no result.
std::optional<TunnelProfile> listedProfileNamed(const AppController &controller, const QString &name) {
    if (controller.snapshot()) {
        for (const TunnelProfile &profile : controller.snapshot()->profiles()) {
            if (profile.name() == name) {
                return profile;
            }
        }
    }
    return std::nullopt;
}

// The context is only used to look up the localised texts. The state starts out disabled and
// without a reason, and each case fills in what applies.
ProfileActionState profileActionState(const QObject *context, const AppController &controller,
                                      const TunnelProfile &profile, ProfileAction action) {
    const auto text = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    ProfileActionState state;
    switch (action) {
    case ProfileAction::doctor:
    case ProfileAction::editConfig:
    case ProfileAction::editYaml:
        // Either kind of work blocks these three, the controller's or the profile's own. No reason
        // is given, so a disabled button stays without an explanation.
        state.enabled = !controller.busy() && !profile.isBusy();
        break;
    case ProfileAction::openFile:
        state.enabled = true;
        break;
    case ProfileAction::openUi:
        // Without a health address the profile has no page to open.
        state.enabled = !profile.healthAddress().isEmpty();
        break;
    case ProfileAction::start:
        state.enabled = controller.canStartProfile(profile);
        if (!state.enabled) {
            // The order decides which reason is shown when several hold: a ready tunnel run by a
            // project reads as already running, not as run by the project. The busy text is what
            // remains when neither of the first two applies.
            state.disabledReason = profile.state() == TunnelProfileState::ready ? text("tunnelAlreadyRunning")
                                   : isProfileRunBySupervisor(controller, profile) ? text("tunnelRunByProject")
                                                                                  : text("startUnavailableBusy");
        }
        break;
    case ProfileAction::stop:
    case ProfileAction::restart:
        // While the supervisor runs the profile's project, the tunnel is the
        // project's: Stop and Restart are the card's, so that a stop also
        // ends the supervisor's retries of a tunnel that keeps failing.
        if (const std::optional<ProjectProfile> project = projectRunningProfile(controller, profile)) {
            const bool stop = action == ProfileAction::stop;
            // The project's rule replaces the profile's here; canStopProfile() and
            // canRestartProfile() are not asked.
            state.enabled = stop ? controller.canStopProject(*project) : controller.canRestartProject(*project);
            if (!state.enabled) {
                state.disabledReason = stop ? text("profileBusyControlUnavailable") : text("restartStableOnly");
            }
            break;
        }
        // Restart leaves here, so the code below the block deals with Stop alone.
        if (action == ProfileAction::restart) {
            state.enabled = controller.canRestartProfile(profile);
            if (!state.enabled) {
                state.disabledReason = text("profileRestartReadyOnly");
            }
            break;
        }
        state.enabled = controller.canStopProfile(profile);
        if (!state.enabled) {
            // A process id counts as running even before the tunnel is ready. A profile that is
            // not ready but has a pid therefore gets the busy text, and one with neither gets the
            // already stopped text.
            state.disabledReason = profile.state() == TunnelProfileState::ready || profile.pid().has_value()
                                       ? text("profileBusyControlUnavailable")
                                       : text("tunnelAlreadyStopped");
        }
        break;
    }
    return state;
}

// The controller must not be null, as it is dereferenced before the first guard. The fallback is
// used when the name is no longer listed, for instance after a rename.
void runProfileAction(QWidget *page, AppController *controller, const QString &profileName,
                      const TunnelProfile &fallback, ProfileAction action) {
    const std::optional<TunnelProfile> listed = listedProfileNamed(*controller, profileName);
    const TunnelProfile profile = listed ? *listed : fallback;
    // The commands run as coroutines and may go on after the page or the controller is gone, so
    // they hold guarded pointers and their own copy of the profile.
    QPointer<AppController> c(controller);
    QPointer<QWidget> context(page);
    switch (action) {
    case ProfileAction::doctor:
        startCommand(page, [c, context, profile]() -> QCoro::Task<void> {
            if (!c) {
                co_return;
            }
            const QString report = co_await c->doctorProfile(profile);
            // The wait for the report may be long. The page is tested again after it, and a page
            // that is hidden by then gets no dialog.
            if (context && context->isVisible()) {
                const QString title = localizedText(context, QStringLiteral("doctorProfile"),
                                                    {{QStringLiteral("profile"), profile.name()}});
                co_await showOutputDialog(context, report, title);
            }
        });
        break;
    case ProfileAction::editConfig:
        startCommand(page, [c, context, profile]() -> QCoro::Task<void> {
            // The dialog needs both the page and the controller, so nothing opens if either has
            // gone.
            if (c && context) {
                co_await showProfileConfigDialog(context, c, profile);
            }
        });
        break;
    case ProfileAction::editYaml:
        startCommand(page, [c, context, profile]() -> QCoro::Task<void> {
            if (c && context) {
                co_await showProfileYamlDialog(context, c, profile);
            }
        });
        break;
    case ProfileAction::openFile:
        startCommand(page, [c, profile]() -> QCoro::Task<void> {
            if (c) {
                co_await c->openProfileFile(profile);
            }
        });
        break;
    case ProfileAction::openUi:
        startCommand(page, [c, profile]() -> QCoro::Task<void> {
            if (c) {
                co_await c->openProfileUi(profile);
            }
        });
        break;
    case ProfileAction::start:
        startCommand(page, [c, profile]() -> QCoro::Task<void> {
            if (c) {
                co_await c->startProfile(profile);
            }
        });
        break;
    case ProfileAction::stop:
    case ProfileAction::restart: {
        // The project's command where the supervisor runs the tunnel, as the
        // button's rule says.
        const std::optional<ProjectProfile> project = projectRunningProfile(*controller, profile);
        const bool stop = action == ProfileAction::stop;
        startCommand(page, [c, profile, project, stop]() -> QCoro::Task<void> {
            if (!c) {
                co_return;
            }
            // Four outcomes from two facts: with a project, Stop and Restart go to the project;
            // without one, they go to the profile.
            if (project && stop) {
                co_await c->stopProject(*project);
            } else if (project) {
                co_await c->restartProject(*project);
            } else if (stop) {
                co_await c->stopProfile(profile);
            } else {
                co_await c->restartProfile(profile);
            }
        });
        break;
    }
    }
}

} // namespace vendrel
