#pragma once

#include "models/provision_progress.h"

#include <QString>

#include <optional>

class QObject;

namespace vendrel {

// A failed New MCP project run in the user's words: what happened and what
// to do next, from the cause the failing service named, else from the
// stage that failed. The report itself (probe answers, paths, exit codes)
// stays on the failed stage's row and in the runtime log.
struct ProvisionFailureText {
    QString happened;
    QString nextStep;
    // Serena cannot be used to create projects: installing or repairing it
    // is the way on.
    bool offersSerenaInstall = false;

    // "What happened. What to do next.", joined as the language writes it.
    QString sentence() const;
};

ProvisionFailureText provisionFailureText(const QObject *context, std::optional<ProvisionStage> failedStage,
                                          FailureCause cause);

} // namespace vendrel
