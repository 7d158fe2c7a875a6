/*
 * Exercises CredentialService over the libsecret store with a running keyring in place of a fake.
 * The first tests share the test keyring and keep apart by unique scopes: they cover one round
 * trip, many reads at once on a new connection, and listings while another program changes
 * entries. The last two lock a private keyring and count the unlock prompts. They need a process
 * of their own, and keys must be saved before the keyring is locked. Where a hang is possible, a
 * pending task with a time limit turns it into a failure.
 */
#include "services/settings/credential_service.h"

#include "platform/libsecret_secure_store.h"
#include "support/clock_driving.h"
#include "support/glib_warnings.h"
#include "support/keyring.h"
#include "support/own_process.h"
#include "support/private_keyring.h"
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
    // One entry per list() call. `secrets` follows the order of the ids passed in, so the two can
    // be compared by index.
    std::vector<std::vector<RuntimeCredential>> lists;
    std::vector<std::optional<QString>> secrets;
};

// The ids are taken by value, so the coroutine owns its copy while suspended. The service is held
// by reference and must outlive the task.
QCoro::Task<StartReads> readAtOnce(CredentialService &service, QStringList ids) {
    std::vector<QCoro::Task<std::vector<RuntimeCredential>>> lists;
    std::vector<QCoro::Task<std::optional<QString>>> secrets;
    for (int i = 0; i < 3; ++i) {
        // Each call starts its read at once, so the three listings and all the secrets are under
        // way before the first co_await below. Awaiting each one as it is made would run them in
        // turn and miss the overlap under test.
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
    // Unset while the test runs, so that the outcome does not depend on a key in the surrounding
    // environment.
    auto unsetKey = test::ScopedEnvironment::unset("CONTROL_PLANE_API_KEY");
    // Entries in a real keyring outlast the process, so a unique scope keeps this run apart from
    // others.
    auto store = std::make_shared<LibsecretSecureStore>(test::uniqueKeyringScope());
    CredentialService service(store);
    const QString name = test::uniqueKey("Keyring test ");
    const QString secret = test::uniqueKey("sk-keyring-");

    // The secret goes in with blanks around it. The checks below expect it back without them.
    const RuntimeCredential saved = test::runTask(service.save("OpenAI", name, "  " + secret + "  "));
    struct Cleanup {
        SecureStore &store;
        QString key;
        // Runs also when an ASSERT leaves the test early, so no entry stays in the keyring. A
        // destructor must not let an exception out, hence the empty handler. After a full run the
        // key is already deleted and this is a second removal.
        ~Cleanup() {
            try {
                test::runTask(store.remove(key));
            } catch (...) {
            }
        }
    } cleanup{*store, CredentialService::storeKeyPrefix + saved.id()};

    // Reads past the service, straight from the store, which pins down the key format (prefix plus
    // id) and shows that the trimmed value is what was stored.
    EXPECT_EQ(test::runTask(store->read(CredentialService::storeKeyPrefix + saved.id())), secret);
    const auto listed = test::runTask(service.list());
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto &c) { return c.id() == saved.id(); });
    // Has to stop the test, because the lines below dereference the iterator.
    ASSERT_NE(found, listed.end());
    EXPECT_EQ(found->name(), name);
    EXPECT_TRUE(found->hasSecret());
    EXPECT_EQ(found->preview(), CredentialService::previewSecret(secret));
    EXPECT_EQ(test::runTask(service.resolveSecret(saved.id())), secret);

    test::runTask(service.deleteCredential(saved.id()));
    // A deleted credential resolves to null and does not throw.
    EXPECT_EQ(test::runTask(service.resolveSecret(saved.id())), std::nullopt);
    const auto after = test::runTask(service.list());
    EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](const auto &c) { return c.id() == saved.id(); }));

    // Looks through every file in the app data, hidden ones included: the secret may be in the
    // keyring but must not have reached the disk here.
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
            // `values` and `ids` grow together, so index i names the same credential in both. The
            // comparison of the secrets below depends on it.
            ids << test::runTask(service.save("OpenAI", test::uniqueKey("Start test "), values.last())).id();
        }
    }
    struct Cleanup {
        SecureStore &store;
        QStringList ids;
        // Removes each key under its own try, so one failed removal does not leave the others
        // behind.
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
        // A new store and service each time, so nothing held in memory by an earlier round can
        // answer these reads.
        auto service = std::make_shared<CredentialService>(std::make_shared<LibsecretSecureStore>(scope));
        // Used in place of runTask because the wait can then be bounded: a read that hangs fails
        // the test after 60 seconds and does not block it.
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
        // Ends the loop at the first bad start, so that a lasting fault is not reported for each
        // of the fifty.
        if (HasFailure()) {
            break;
        }
    }
    // Checked after the loop, so a GLib warning from any of the starts fails the test even when
    // the values were right.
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
    // The rounds may start only when entries are already coming and going, or the first listings
    // would run undisturbed.
    ASSERT_TRUE(churner.waitUntilChurning()) << churner.output().toStdString();
    const test::GlibWarnings warnings;
    for (int round = 1; round <= 30; ++round) {
        SCOPED_TRACE(round);
        const std::vector<RuntimeCredential> listed = test::runTask(service.list());
        // Exactly the three saved keys: the foreign entry must not be counted as a credential, and
        // its disappearance must not cost a key of ours.
        ASSERT_EQ(listed.size(), 3u);
        for (const RuntimeCredential &credential : listed) {
            EXPECT_TRUE(ids.contains(credential.id())) << credential.name().toStdString();
            EXPECT_TRUE(credential.hasSecret()) << "reported unavailable while it can be read";
        }
        if (HasFailure()) {
            break;
        }
    }
    // A positive result is required as evidence that the other program did its work while the
    // rounds ran.
    EXPECT_GT(churner.stop(), 0) << churner.output().toStdString();
    EXPECT_TRUE(warnings.seen().isEmpty()) << warnings.text();
}

namespace {

// A locked keyring of the test's own: the service reads it through the
// process's libsecret connection, which is pointed at the private bus for
// the test's life. The test runs in a process of its own (libsecret and GIO
// keep their connection for the process), and the connection is made here,
// with exit-on-close off, and closed here before the bus ends: the bus's
// end never raises SIGTERM in the process.
class LockedKeyring {
public:
    // The members are built first, in the order they are declared, so the bus variable already
    // holds the private address when the body asks GIO for the session bus. GIO shares that
    // connection within the process, which is how libsecret comes to use it too.
    explicit LockedKeyring(test::StandInPrompter::Answer answer)
        : _bus("DBUS_SESSION_BUS_ADDRESS", _keyring.address()), _prompter(_keyring, answer) {
        if (_keyring.started()) {
            _connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        }
        if (_connection != nullptr) {
            // GIO turns exit-on-close on for a shared bus connection, so it has to be switched off
            // before the bus can go away.
            g_dbus_connection_set_exit_on_close(_connection, FALSE);
        }
    }
    ~LockedKeyring() {
        // libsecret lets go of its service before the connection is closed beneath it. The body
        // runs before any member is destroyed, so the private bus is still up at this point.
        secret_service_disconnect();
        if (_connection != nullptr) {
            g_dbus_connection_close_sync(_connection, nullptr, nullptr);
            g_object_unref(_connection);
        }
    }

    // Must be checked before anything is saved or locked. It fails unless the process really talks
    // to the private bus, which keeps the test away from the user's own keyring.
    bool ready() const { return _keyring.started() && _prompter.registered() && onThePrivateBus(); }
    std::string failure() const {
        return _keyring.started() && !onThePrivateBus() ? "the session-bus connection is not on the private bus"
                                                        : _keyring.failure().toStdString();
    }
    bool lock() { return _keyring.lockLogin(); }
    int prompts() const { return _prompter.prompts(); }

private:
    bool onThePrivateBus() const {
        // Cuts the bus id out of the address: "unix:path=/tmp/b,guid=12ab" gives "12ab", and
        // anything after a further comma is dropped. An address without an id gives an empty
        // string, which counts as no match.
        const QString guid = _keyring.address().section(QStringLiteral("guid="), 1).section(u',', 0, 0);
        return _connection != nullptr && !guid.isEmpty() &&
               QString::fromUtf8(g_dbus_connection_get_guid(_connection)) == guid;
    }

    // The order of these members matters: the variable and the prompter both take the keyring in
    // their constructors, and destruction runs the other way, so the keyring goes last.
    test::PrivateKeyring _keyring;
    test::ScopedEnvironment _bus;
    test::StandInPrompter _prompter;
    GDBusConnection *_connection = nullptr;
};

// The three listings that start-up runs together (the key list, the tool
// scan, the migration).
QCoro::Task<std::vector<std::vector<RuntimeCredential>>> threeListings(CredentialService &service) {
    std::vector<QCoro::Task<std::vector<RuntimeCredential>>> started;
    for (int i = 0; i < 3; ++i) {
        // All three are started before any is awaited, so they meet the locked keyring together.
        // That overlap is what the check for a single prompt needs.
        started.push_back(service.list());
    }
    std::vector<std::vector<RuntimeCredential>> lists;
    for (auto &list : started) {
        lists.push_back(co_await std::move(list));
    }
    co_return lists;
}

void expectListedLocked(const std::vector<RuntimeCredential> &listed, const QStringList &ids) {
    // An ASSERT leaves just this helper, so the calling test carries on with its own checks.
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(ids.size()));
    for (const RuntimeCredential &credential : listed) {
        EXPECT_TRUE(ids.contains(credential.id()));
        // A locked keyring does not hide the keys: they stay in the list and are marked as having
        // no secret available.
        EXPECT_FALSE(credential.hasSecret());
    }
}

// Call it while the keyring is still unlocked, because saving has to write the secrets.
QStringList saveThree(CredentialService &service) {
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        ids << test::runTask(service.save("OpenAI", test::uniqueKey("Locked test "), test::uniqueKey("sk-locked-")))
                   .id();
    }
    return ids;
}

} // namespace

TEST(CredentialServiceKeyringTest, ALockedKeyringWhosePromptIsDismissedIsAskedOnceAndNotAgainUntilTheUserAsks) {
    VENDREL_REQUIRE_TEST_KEYRING();
    VENDREL_RUN_IN_OWN_PROCESS();
    test::TemporaryAppData appData;
    auto unsetKey = test::ScopedEnvironment::unset("CONTROL_PLANE_API_KEY");
    LockedKeyring keyring(test::StandInPrompter::Answer::dismiss);
    ASSERT_TRUE(keyring.ready()) << keyring.failure();
    // No scope is passed here: the keyring belongs to this test, so there are no other entries to
    // keep apart from.
    CredentialService service(std::make_shared<LibsecretSecureStore>());
    const QStringList ids = saveThree(service);
    // Saving must not have raised a prompt, since the counts of 1 and 2 below are absolute.
    ASSERT_EQ(keyring.prompts(), 0);
    ASSERT_TRUE(keyring.lock());

    // Start-up: three listings at once share one prompt.
    const auto lists = test::runTask(threeListings(service));
    EXPECT_EQ(keyring.prompts(), 1);
    for (const auto &listed : lists) {
        expectListedLocked(listed, ids);
    }
    EXPECT_TRUE(service.storeLocked());

    // Dismissed: nothing asks again, neither a listing nor a tunnel's secret.
    expectListedLocked(test::runTask(service.list()), ids);
    // A listing can still show locked keys, but a single secret cannot be delivered, so resolving
    // one throws. The error type tells "locked" apart from a missing key, which resolves to null.
    EXPECT_THROW(test::runTask(service.resolveSecret(ids.first())), SecureStoreLockedError);
    EXPECT_EQ(keyring.prompts(), 1);

    // The user asks again: one prompt more.
    service.allowUnlockPrompt();
    // The second prompt is dismissed too, so the keys are still listed without secrets and the
    // store still reports itself locked.
    expectListedLocked(test::runTask(service.list()), ids);
    EXPECT_EQ(keyring.prompts(), 2);
    EXPECT_TRUE(service.storeLocked());
}

TEST(CredentialServiceKeyringTest, AnUnlockPromptNobodyAnswersHoldsNoListingBackAndIsNotAskedAgain) {
    VENDREL_REQUIRE_TEST_KEYRING();
    VENDREL_RUN_IN_OWN_PROCESS();
    test::TemporaryAppData appData;
    auto unsetKey = test::ScopedEnvironment::unset("CONTROL_PLANE_API_KEY");
    LockedKeyring keyring(test::StandInPrompter::Answer::neverAnswer);
    ASSERT_TRUE(keyring.ready()) << keyring.failure();
    // Shared ownership lets the service outlive the test if its listings stay suspended. The store
    // gets a limit of one second, far below the 60 seconds allowed for the listings.
    auto service = std::make_shared<CredentialService>(
        std::make_shared<LibsecretSecureStore>(QString(), std::chrono::milliseconds(1000)));
    const QStringList ids = saveThree(*service);
    ASSERT_TRUE(keyring.lock());

    test::PendingTask<std::vector<std::vector<RuntimeCredential>>> startup(threeListings(*service));
    if (!test::waitUntil([&] { return startup.done(); }, std::chrono::seconds(60))) {
        // Still waiting on the prompt: the listings stay suspended on the
        // service, which is therefore kept.
        static std::vector<std::shared_ptr<CredentialService>> stuck;
        stuck.push_back(service);
        FAIL() << "the start-up listings wait for an unlock prompt nobody answers";
    }
    // The listings end with the same result as after a dismissed prompt, so an unanswered one
    // counts as locked and not as an error.
    for (const auto &listed : startup.result()) {
        expectListedLocked(listed, ids);
    }
    EXPECT_TRUE(service->storeLocked());
    EXPECT_EQ(keyring.prompts(), 1);

    // The prompt is still out: a later listing neither waits for it again
    // nor opens a second one.
    test::PendingTask<std::vector<RuntimeCredential>> later(service->list());
    // Must stop the test if the wait fails, because the result is taken from the task on the next
    // line.
    ASSERT_TRUE(test::waitUntil([&] { return later.done(); }, std::chrono::seconds(60)));
    expectListedLocked(later.result(), ids);
    EXPECT_EQ(keyring.prompts(), 1);
}
