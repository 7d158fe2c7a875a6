#include "features/projects/provision_failure_text.h"

#include "ui_foundation/localized_text.h"

namespace vendrel {

namespace {

bool mentions(const QString &text, std::initializer_list<const char *> words) {
    for (const char *word : words) {
        if (text.contains(QLatin1String(word), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool reportsUnusableSerena(const QString &report) {
    return mentions(report, {"serena uv environment", "serena/tools", "serena executable", "serena was not found",
                             "serena is not installed", "serena chatgpt context", "uv executable was not found"});
}

ProvisionFailureText provisionFailureText(const QObject *context, std::optional<ProvisionStage> failedStage,
                                          const QString &report) {
    const auto t = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    const auto text = [&](const char *happened, const char *next, bool serena = false) {
        return ProvisionFailureText{t(happened), t(next), serena};
    };
    if (reportsUnusableSerena(report)) {
        return text("failureSerenaUnusable", "failureSerenaUnusableNext", true);
    }
    if (mentions(report, {"api key", "credential", "unauthorized", "401", "403"})) {
        return text("failureCredential", "failureCredentialNext");
    }
    if (!failedStage) {
        return text("failureUnknown", "failureUnknownNext");
    }
    switch (*failedStage) {
    case ProvisionStage::prepareSerena: return text("failurePrepareSerena", "failurePrepareSerenaNext");
    case ProvisionStage::initializeProfile: return text("failureInitializeProfile", "failureInitializeProfileNext");
    case ProvisionStage::validateProfile: return text("failureValidateProfile", "failureValidateProfileNext");
    case ProvisionStage::startTunnel:
        if (mentions(report, {"readyz", "not ready", "startup probe", "never became ready"})) {
            return text("failureTunnelNotReady", "failureTunnelNotReadyNext");
        }
        return text("failureStartTunnel", "failureStartTunnelNext");
    case ProvisionStage::verifyControlPlane: return text("failureControlPlane", "failureControlPlaneNext");
    case ProvisionStage::registerProject: return text("failureRegisterProject", "failureRegisterProjectNext");
    }
    return text("failureUnknown", "failureUnknownNext");
}

} // namespace vendrel
