/*
 * Labels an environment credential through a translated text filled with its name and platform;
 * any other credential goes by its own display name.
 */
#include "widgets/credential_label.h"

#include "ui_foundation/localized_text.h"

namespace vendrel {

QString credentialLabel(const QObject *context, const RuntimeCredential &credential) {
    if (!credential.isEnvironment()) {
        return credential.displayName();
    }
    return localizedText(context, QStringLiteral("environmentCredentialName"),
                         {{QStringLiteral("name"), credential.name()}, {QStringLiteral("platform"), credential.platform()}});
}

} // namespace vendrel
