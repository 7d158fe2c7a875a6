/*
 * Turns a failed provisioning run into two localized strings, what happened and what to do next.
 * provisionFailureText() picks a pair of text keys and looks both up for the given context, and
 * sentence() joins the pair. The cause is tried first and the stage second, with a general pair
 * for whatever neither of them settles.
 */
#include "features/projects/provision_failure_text.h"

#include "ui_foundation/localized_text.h"

namespace vendrel {

QString ProvisionFailureText::sentence() const { return joinLocalizedSentences({happened, nextStep}); }

ProvisionFailureText provisionFailureText(const QObject *context, std::optional<ProvisionStage> failedStage,
                                          FailureCause cause) {
    const auto t = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    const auto text = [&](const char *happened, const char *next, bool serena = false) {
        return ProvisionFailureText{t(happened), t(next), serena};
    };
    // A named cause wins over the stage: noSourceFiles with a failed validateProfile gives the
    // failureNoSourceFiles pair. Only unspecified breaks out to the stage lookup below.
    switch (cause) {
    case FailureCause::serenaUnusable: return text("failureSerenaUnusable", "failureSerenaUnusableNext", true);
    case FailureCause::noProjectLanguage: return text("failureNoProjectLanguage", "failureNoProjectLanguageNext");
    case FailureCause::noSourceFiles: return text("failureNoSourceFiles", "failureNoSourceFilesNext");
    case FailureCause::mcpServerNotReady: return text("failureTunnelNotReady", "failureTunnelNotReadyNext");
    case FailureCause::credentialUnreadable: return text("failureCredential", "failureCredentialNext");
    case FailureCause::unspecified: break;
    }
    // This has to come before the dereference below, since reading an empty optional is undefined
    // behaviour.
    if (!failedStage) {
        return text("failureUnknown", "failureUnknownNext");
    }
    switch (*failedStage) {
    case ProvisionStage::prepareSerena: return text("failurePrepareSerena", "failurePrepareSerenaNext");
    case ProvisionStage::initializeProfile: return text("failureInitializeProfile", "failureInitializeProfileNext");
    case ProvisionStage::validateProfile: return text("failureValidateProfile", "failureValidateProfileNext");
    case ProvisionStage::startTunnel: return text("failureStartTunnel", "failureStartTunnelNext");
    case ProvisionStage::verifyControlPlane: return text("failureControlPlane", "failureControlPlaneNext");
    case ProvisionStage::registerProject: return text("failureRegisterProject", "failureRegisterProjectNext");
    }
    return text("failureUnknown", "failureUnknownNext");
}

} // namespace vendrel
