#include "services/settings/credential_service.h"

#include "platform/libsecret_secure_store.h"
#include "support/clock_driving.h"
#include "support/glib_warnings.h"
#include "support/keyring.h"
#include "support/test_support.h"

#include <QDirIterator>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

// GLib after Qt (its headers clash with Qt's keywords).
#include <libsecret/secret.h>

using namespace vendrel;

namespace {

// What one start asks of the store at once: the key list (the Environment
// page, the tool scan, the start-up reload) and the secrets the tunnels
// are started with.
struct StartReads {
    std::vector<std::vector<RuntimeCredential>> lists;
    std::vector<std::optional<QString>> secrets;
};

QCoro::Task<StartReads> readAtOnce(CredentialService &service, QStringList ids) {
    std::vector<QCoro::Task<std::vector<RuntimeCredential>>> lists;
    std::vector<QCoro::Task<std::optional<QString>>> secrets;
    for (int i = 0; i < 3; ++i) {
        lists.push_back(service.list());
    }
    for (const QString &id : ids) {
        secrets.push_back(service.resolveSecret(id));
    }
    StartReads reads;
    for (auto &list : lists) {
        reads.lists.push_back(co_await std::move(list));
    }
    for (auto &secret : secrets) {
        reads.secrets.push_back(co_await std::move(secret));
    }
    co_return reads;
}

} // namespace

TEST(CredentialServiceKeyringTest, CredentialRoundTripsThroughTheRealKeyring) {
    VENDREL_REQUIRE_TEST_KEYRING();
    test::TemporaryAppData appData;
    auto unsetKey = test::ScopedEnvironment::unset("CONTROL_PLANE_API_KEY");
    auto store = std::make_shared<LibsecretSecureStore>(test::uniqueKeyringScope());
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

TEST(CredentialServiceKeyringTest, ReadsTogetherAtEachStartNeverReportAStoredKeyUnavailable) {
    VENDREL_REQUIRE_TEST_KEYRING();
    test::TemporaryAppData appData;
    auto unsetKey = test::ScopedEnvironment::unset("CONTROL_PLANE_API_KEY");
    const QString scope = test::uniqueKeyringScope();
    auto first = std::make_shared<LibsecretSecureStore>(scope);
    QStringList ids;
    QStringList values;
    {
        CredentialService service(first);
        for (int i = 0; i < 3; ++i) {
            values << test::uniqueKey("sk-start-");
            ids << test::runTask(service.save("OpenAI", test::uniqueKey("Start test "), values.last())).id();
        }
    }
    struct Cleanup {
        SecureStore &store;
        QStringList ids;
        ~Cleanup() {
            for (const QString &id : ids) {
                try {
                    test::runTask(store.remove(CredentialService::storeKeyPrefix + id));
                } catch (...) {
                }
            }
        }
    } cleanup{*first, ids};

    const test::GlibWarnings warnings;
    for (int start = 1; start <= 50; ++start) {
        SCOPED_TRACE(start);
        // As in a program that has just started: no connection to the
        // service yet when the reads go out together.
        secret_service_disconnect();
        auto service = std::make_shared<CredentialService>(std::make_shared<LibsecretSecureStore>(scope));
        test::PendingTask<StartReads> pending(readAtOnce(*service, ids));
        if (!test::waitUntil([&] { return pending.done(); }, std::chrono::seconds(60))) {
            // A libsecret call that never answers: its reads stay suspended
            // on the service, which is therefore kept.
            static std::vector<std::shared_ptr<CredentialService>> stuck;
            stuck.push_back(service);
            FAIL() << "the reads of start " << start << " never completed: "
                   << warnings.text();
        }
        const StartReads reads = pending.result();
        for (const std::vector<RuntimeCredential> &listed : reads.lists) {
            for (const QString &id : ids) {
                const auto found =
                    std::find_if(listed.begin(), listed.end(), [&](const auto &c) { return c.id() == id; });
                ASSERT_NE(found, listed.end());
                EXPECT_TRUE(found->hasSecret()) << "reported unavailable while it can be read";
            }
        }
        for (qsizetype i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(reads.secrets[static_cast<std::size_t>(i)], values[i]);
        }
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_TRUE(warnings.seen().isEmpty()) << warnings.text();
}

TEST(CredentialServiceKeyringTest, AnotherProgramAddingAndRemovingAnEntryNeverMakesAStoredKeyUnavailable) {
    VENDREL_REQUIRE_TEST_KEYRING();
    test::TemporaryAppData appData;
    auto unsetKey = test::ScopedEnvironment::unset("CONTROL_PLANE_API_KEY");
    const QString scope = test::uniqueKeyringScope();
    auto store = std::make_shared<LibsecretSecureStore>(scope);
    CredentialService service(store);
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        ids << test::runTask(service.save("OpenAI", test::uniqueKey("Churn test "), test::uniqueKey("sk-churn-"))).id();
    }
    struct Cleanup {
        SecureStore &store;
        QStringList ids;
        ~Cleanup() {
            for (const QString &id : ids) {
                try {
                    test::runTask(store.remove(CredentialService::storeKeyPrefix + id));
                } catch (...) {
                }
            }
        }
    } cleanup{*store, ids};

    // An entry that is no credential of ours, in the entries the listing
    // reads, that comes and goes while the listing runs.
    test::KeyringChurner churner(scope, QStringLiteral("another.program.entry"));
    ASSERT_TRUE(churner.waitUntilChurning()) << churner.output().toStdString();
    const test::GlibWarnings warnings;
    for (int round = 1; round <= 30; ++round) {
        SCOPED_TRACE(round);
        const std::vector<RuntimeCredential> listed = test::runTask(service.list());
        ASSERT_EQ(listed.size(), 3u);
        for (const RuntimeCredential &credential : listed) {
            EXPECT_TRUE(ids.contains(credential.id())) << credential.name().toStdString();
            EXPECT_TRUE(credential.hasSecret()) << "reported unavailable while it can be read";
        }
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_GT(churner.stop(), 0) << churner.output().toStdString();
    EXPECT_TRUE(warnings.seen().isEmpty()) << warnings.text();
}
