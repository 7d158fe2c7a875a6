#pragma once

#include <QString>
#include <QStringList>

namespace vendrel {

// Replaces every occurrence of each known secret (blank ones ignored) by its
// masked preview (CredentialService::previewSecret), longest secret first.
QString maskKnownSecrets(const QString &text, const QStringList &secrets);

// Whether an attribute or header name looks like it holds a credential:
// authorization, an API key, a token, a secret, a password or a cookie.
bool looksLikeCredentialKey(const QString &key);

// The secrets this process hands to tunnel-client runs through its own
// environment (CONTROL_PLANE_API_KEY), for masking their output.
QStringList environmentSecrets();

} // namespace vendrel
