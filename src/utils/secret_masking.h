#pragma once

#include <QString>
#include <QStringList>

namespace vendrel {

// What stands in a text where a secret was.
inline const QString kSecretMask = QStringLiteral("\u2022\u2022\u2022\u2022");

// The text with every occurrence of each secret replaced by the mask. Longer
// secrets go first, so a secret that contains another is masked whole;
// blank secrets are passed over. Secrets are compared as given and also
// trimmed, as the credential store hands them out trimmed.
QString maskSecrets(QString text, const QStringList &secrets);

} // namespace vendrel
