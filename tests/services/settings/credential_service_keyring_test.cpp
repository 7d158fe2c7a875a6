#include "services/settings/credential_service.h"

#include "platform/libsecret_secure_store.h"
#include "support/keyring.h"
#include "support/test_support.h"

#include <QDirIterator>

#include <gtest/gtest.h>

#include <algorithm>

using namespace vendrel;

TEST(CredentialServiceKeyringTest, CredentialRoundTripsThroughTheRealKeyring) {
    VENDREL_REQUIRE_TEST_KEYRING();
    test::TemporaryAppData appData;
    auto unsetKey = test::ScopedEnvironment::unset("CONTROL_PLANE_API_KEY");
    auto store = std::make_shared<LibsecretSecureStore>();
    CredentialService service(store);
    const QString name = test::uniqueKey("Keyring test ");
    const QString secret = test::uniqueKey("sk-keyring-");

    const RuntimeCredential saved = test::runTask(service.save("OpenAI", name, "  " + secret + "  "));
    struct Cleanup {
        SecureStore &store;
        QString key;
        ~Cleanup() {
            try {
                test::runTask(store.remove(key));
            } catch (...) {
            }
        }
    } cleanup{*store, CredentialService::storeKeyPrefix + saved.id()};

    EXPECT_EQ(test::runTask(store->read(CredentialService::storeKeyPrefix + saved.id())), secret);
    const auto listed = test::runTask(service.list());
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto &c) { return c.id() == saved.id(); });
    ASSERT_NE(found, listed.end());
    EXPECT_EQ(found->name(), name);
    EXPECT_TRUE(found->hasSecret());
    EXPECT_EQ(found->preview(), CredentialService::previewSecret(secret));
    EXPECT_EQ(test::runTask(service.resolveSecret(saved.id())), secret);

    test::runTask(service.deleteCredential(saved.id()));
    EXPECT_EQ(test::runTask(service.resolveSecret(saved.id())), std::nullopt);
    const auto after = test::runTask(service.list());
    EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](const auto &c) { return c.id() == saved.id(); }));

    QDirIterator files(appData.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        EXPECT_FALSE(test::readAll(path).contains(secret.toUtf8())) << path.toStdString();
    }
}
