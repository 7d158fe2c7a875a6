/*
 * Gathers the distinct non-blank forms of the secrets, then masks them one by one.
 */
#include "utils/secret_masking.h"

#include <algorithm>

namespace vendrel {

QString maskSecrets(QString text, const QStringList &secrets) {
    QStringList ordered;
    for (const QString &secret : secrets) {
        for (const QString &form : {secret, secret.trimmed()}) {
            // A secret without outer blanks gives one form twice.
            if (!form.trimmed().isEmpty() && !ordered.contains(form)) {
                ordered.append(form);
            }
        }
    }
    // With "abc" and "abcdef", replacing "abc" first would leave "def" readable.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &secret : ordered) {
        text.replace(secret, kSecretMask);
    }
    return text;
}

} // namespace vendrel
