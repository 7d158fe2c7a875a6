#pragma once

#include <QString>

namespace vendrel {

// The stages of provisioning a new project, in the order they run and are
// listed.
enum class ProvisionStage { prepareSerena, initializeProfile, validateProfile, startTunnel, verifyControlPlane, registerProject };

enum class ProvisionStageState { pending, running, passed, warning, failed };

// One progress report of one stage.
class ProvisionProgress {
public:
    ProvisionProgress(ProvisionStage stage, ProvisionStageState state, QString message = QString())
        : _stage(stage), _state(state), _message(std::move(message)) {}

    ProvisionStage stage() const { return _stage; }
    ProvisionStageState state() const { return _state; }
    const QString &message() const { return _message; }

private:
    ProvisionStage _stage;
    ProvisionStageState _state;
    QString _message;
};

// How a stage that ended without an error closes: warning when its message
// begins, after leading white space and in any letter case, with "WARNING:";
// passed otherwise.
ProvisionStageState provisionCompletionState(const QString &message);

} // namespace vendrel
