#include "services/tunnels/tunnel_output_masking.h"
#include "support/qt_printers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace vendrel;

TEST(TunnelOutputMaskingTest, CredentialLikeKeys) {
    const std::pair<const char *, bool> cases[] = {
        {"authorization", true}, {"Authorization", true}, {"x-api-key", true},   {"apiKey", true},
        {"api_key", true},       {"APIKEY", true},        {"access_token", true}, {"refreshToken", true},
        {"client_secret", true}, {"password", true},      {"Set-Cookie", true},   {"proxy-auth", true},
        {"input_tokens", false}, {"tokenizer", false},    {"rpc_request_id", false}, {"session_id", false},
        {"keyboard", false},     {"api_version", false},
    };
    for (const auto &[key, expected] : cases) {
        EXPECT_EQ(looksLikeCredentialKey(QString::fromUtf8(key)), expected) << key;
    }
}

TEST(TunnelOutputMaskingTest, EveryOccurrenceOfAKnownSecretBecomesItsPreview) {
    const QString key = QStringLiteral("sk-test-ABCDEFGHIJKL");
    EXPECT_EQ(maskKnownSecrets(QStringLiteral("key=%1; again %1.").arg(key), {QStringLiteral("  ") + key, QString()}),
              QStringLiteral("key=sk-t\u2022\u2022\u2022\u2022IJKL; again sk-t\u2022\u2022\u2022\u2022IJKL."));
    // A longer secret that contains a shorter one is masked whole.
    EXPECT_EQ(maskKnownSecrets(QStringLiteral("x ABCDEFGHIJ-extra y"), {QStringLiteral("ABCDEFGHIJ"), QStringLiteral("ABCDEFGHIJ-extra")}),
              QStringLiteral("x ABCD\u2022\u2022\u2022\u2022xtra y"));
    EXPECT_EQ(maskKnownSecrets(QStringLiteral("nothing secret"), {}), QStringLiteral("nothing secret"));

    test::ScopedEnvironment variable("CONTROL_PLANE_API_KEY", QStringLiteral(" sk-env-123456789 "));
    EXPECT_EQ(environmentSecrets(), QStringList{QStringLiteral(" sk-env-123456789 ")});
    test::ScopedEnvironment blank("CONTROL_PLANE_API_KEY", QStringLiteral("  "));
    EXPECT_TRUE(environmentSecrets().isEmpty());
}
