#include "features/profiles/profile_actions.h"

#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "controllers/profile_supervision.h"
#include "widgets/command_feedback.h"
#include "widgets/profile_dialogs.h"

#include <QPointer>
#include <QWidget>

namespace vendrel {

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

ProfileActionState profileActionState(const QObject *context, const AppController &controller,
                                      const TunnelProfile &profile, ProfileAction action) {
    const auto text = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    ProfileActionState state;
    switch (action) {
    case ProfileAction::doctor:
    case ProfileAction::editConfig:
    case ProfileAction::editYaml:
        state.enabled = !controller.busy() && !profile.isBusy();
        break;
    case ProfileAction::openFile:
        state.enabled = true;
        break;
    case ProfileAction::openUi:
        state.enabled = !profile.healthAddress().isEmpty();
        break;
    case ProfileAction::start:
        state.enabled = controller.canStartProfile(profile);
        if (!state.enabled) {
            state.disabledReason = profile.state() == TunnelProfileState::ready ? text("tunnelAlreadyRunning")
                                   : isProfileRunBySupervisor(controller, profile) ? text("tunnelRunByProject")
                                                                                  : text("startUnavailableBusy");
        }
        break;
    case ProfileAction::stop:
        state.enabled = controller.canStopProfile(profile);
        if (!state.enabled) {
            state.disabledReason = profile.state() == TunnelProfileState::ready || profile.pid().has_value()
                                       ? text("profileBusyControlUnavailable")
                                       : text("tunnelAlreadyStopped");
        }
        break;
    case ProfileAction::restart:
        state.enabled = controller.canRestartProfile(profile);
        if (!state.enabled) {
            state.disabledReason = text("profileRestartReadyOnly");
        }
        break;
    }
    return state;
}

void runProfileAction(QWidget *page, AppController *controller, const QString &profileName,
                      const TunnelProfile &fallback, ProfileAction action) {
    const std::optional<TunnelProfile> listed = listedProfileNamed(*controller, profileName);
    const TunnelProfile profile = listed ? *listed : fallback;
    QPointer<AppController> c(controller);
    QPointer<QWidget> context(page);
    switch (action) {
    case ProfileAction::doctor:
        startCommand(page, [c, context, profile]() -> QCoro::Task<void> {
            if (!c) {
                co_return;
            }
            const QString report = co_await c->doctorProfile(profile);
            if (context && context->isVisible()) {
                const QString title = localizedText(context, QStringLiteral("doctorProfile"),
                                                    {{QStringLiteral("profile"), profile.name()}});
                co_await showOutputDialog(context, report, title);
            }
        });
        break;
    case ProfileAction::editConfig:
        startCommand(page, [c, context, profile]() -> QCoro::Task<void> {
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
        startCommand(page, [c, profile]() -> QCoro::Task<void> {
            if (c) {
                co_await c->stopProfile(profile);
            }
        });
        break;
    case ProfileAction::restart:
        startCommand(page, [c, profile]() -> QCoro::Task<void> {
            if (c) {
                co_await c->restartProfile(profile);
            }
        });
        break;
    }
}

} // namespace vendrel
