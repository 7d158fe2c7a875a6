#pragma once

#include "core/caused_error.h"

#include <QString>

namespace vendrel {

// The stages of provisioning a new project, in the order they run and are
// listed.
enum class ProvisionStage { prepareSerena, initializeProfile, validateProfile, startTunnel, verifyControlPlane, registerProject };

enum class ProvisionStageState { pending, running, passed, warning, failed };

// One progress report of one stage. A failed stage's report names the
// failure's cause when the service that failed knew it.
class ProvisionProgress {
public:
    ProvisionProgress(ProvisionStage stage, ProvisionStageState state, QString message = QString(),
                      FailureCause cause = FailureCause::unspecified)
        : _stage(stage), _state(state), _message(std::move(message)), _cause(cause) {}

    ProvisionStage stage() const { return _stage; }
    ProvisionStageState state() const { return _state; }
    const QString &message() const { return _message; }
    FailureCause cause() const { return _cause; }

private:
    ProvisionStage _stage;
    ProvisionStageState _state;
    QString _message;
    FailureCause _cause;
};

// How a stage that ended without an error closes: warning when its message
// begins, after leading white space and in any letter case, with "WARNING:";
// passed otherwise.
ProvisionStageState provisionCompletionState(const QString &message);

} // namespace vendrel
