/*
 * Keeps credentials out of text by two routes: known secret values are replaced wherever they
 * occur, and field names are judged by the words they are made of. The control-plane key from the
 * process environment is supplied as one such known value. Callers gather the secrets first and
 * pass them in, as nothing is remembered between calls.
 */
#include "services/tunnels/tunnel_output_masking.h"

#include "core/process_runner.h"
#include "services/settings/credential_service.h"

#include <algorithm>

namespace vendrel {

QString maskKnownSecrets(const QString &text, const QStringList &secrets) {
    QStringList ordered;
    for (const QString &secret : secrets) {
        const QString trimmed = secret.trimmed();
        if (!trimmed.isEmpty() && !ordered.contains(trimmed)) {
            ordered.append(trimmed);
        }
    }
    // With the secrets "abc" and "abcdef", replacing "abc" first would break up the longer one and
    // leave its "def" readable.
    std::sort(ordered.begin(), ordered.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    QString masked = text;
    for (const QString &secret : ordered) {
        masked.replace(secret, CredentialService::previewSecret(secret));
    }
    return masked;
}

bool looksLikeCredentialKey(const QString &key) {
    // Split into lower-case words at separators and camel-case humps, so
    // "x-api-key", "apiKey" and "access_token" are found while "input_tokens"
    // or "tokenizer" are not.
    QStringList words;
    QString word;
    QChar previous;
    for (const QChar ch : key) {
        if (!ch.isLetterOrNumber()) {
            if (!word.isEmpty()) {
                words.append(word);
                word.clear();
            }
        } else {
            // A word also ends where a capital follows a lower-case letter: "apiKey" gives "api"
            // and "key", while "APIKey" stays whole as "apikey", which the list below holds.
            if (ch.isUpper() && !word.isEmpty() && previous.isLower()) {
                words.append(word);
                word.clear();
            }
            word.append(ch.toLower());
        }
        previous = ch;
    }
    if (!word.isEmpty()) {
        words.append(word);
    }
    static const QStringList credentialWords = {
        QStringLiteral("authorization"), QStringLiteral("auth"),     QStringLiteral("apikey"),
        QStringLiteral("token"),         QStringLiteral("secret"),   QStringLiteral("password"),
        QStringLiteral("passwd"),        QStringLiteral("cookie"),   QStringLiteral("bearer"),
        QStringLiteral("credential"),    QStringLiteral("credentials")};
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (credentialWords.contains(words.at(i))) {
            return true;
        }
        // "api" alone proves nothing, so the next word must be "key": "x-api-key" matches at its
        // second word.
        if (words.at(i) == QLatin1String("api") && i + 1 < words.size() && words.at(i + 1) == QLatin1String("key")) {
            return true;
        }
    }
    return false;
}

QStringList environmentSecrets() {
    const QString key = qEnvironmentVariable(kControlPlaneApiKeyVariable);
    if (key.trimmed().isEmpty()) {
        return {};
    }
    return {key};
}

} // namespace vendrel
