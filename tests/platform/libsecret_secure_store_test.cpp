/*
 * Exercises the libsecret store through its asynchronous calls, each run to its end by a test
 * helper. One test cuts the process off from any session bus and expects failures with a fixed
 * text prefix; the rest need a test keyring. Those give each store a scope of its own and remove
 * their keys through a cleanup object, so that runs sharing a keyring do not meet. The concurrent
 * case lets a second program add and remove an entry in the same scope while everything is read.
 */
#include "platform/libsecret_secure_store.h"
#include "support/glib_warnings.h"
#include "support/keyring.h"
#include "support/own_process.h"
#include "support/test_support.h"

#include <QDirIterator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using namespace vendrel;

namespace {

// Runs the task to its end and returns the text of its SecureStoreError. A task that succeeds
// gives "(no error)", which lacks the expected prefix and so fails the caller's check; exceptions
// of another type pass through.
template <typename T>
QString failureOf(QCoro::Task<T> &&task) {
    try {
        test::runTask(std::move(task));
    } catch (const SecureStoreError &error) {
        return error.text();
    }
    return QStringLiteral("(no error)");
}

// Removes the keys a test wrote, also when the test fails half-way.
class KeyCleanup {
public:
    // Holds the store by reference, so declare it after the store: locals are destroyed in reverse
    // order, and the removals then still find the store alive.
    KeyCleanup(SecureStore &store, QStringList keys) : _store(store), _keys(std::move(keys)) {}
    ~KeyCleanup() {
        for (const QString &key : _keys) {
            // A destructor is noexcept by default, so an exception leaving it would end the whole
            // test program. With the try inside the loop, one failed removal does not keep the
            // remaining keys from being removed.
            try {
                test::runTask(_store.remove(key));
            } catch (...) {
            }
        }
    }

private:
    SecureStore &_store;
    QStringList _keys;
};

// Gives the value of the first entry with this key. A missing key gives nullopt, which stays
// distinct from an entry holding an empty value.
std::optional<QString> valueIn(const SecureStoreEntries &entries, const QString &key) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto &e) { return e.first == key; });
    return found == entries.end() ? std::nullopt : std::optional<QString>(found->second);
}

} // namespace

// In a process of its own: libsecret keeps its connection to the real
// session bus for the process once any test has reached it.
TEST(LibsecretSecureStoreTest, WithoutASecretServiceEveryCallFailsAndNothingIsWrittenElsewhere) {
    VENDREL_RUN_IN_OWN_PROCESS();
    QTemporaryDir nowhere;
    test::TemporaryAppData home;
    // The address names a socket in a fresh, empty folder, so nothing can be listening there. The
    // variables have to be changed before the store makes its first call.
    test::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + nowhere.filePath("no-bus"));
    auto display = test::ScopedEnvironment::unset("DISPLAY");
    // Puts the data folder inside the tree searched below, so a value saved to a file there would
    // be found.
    test::ScopedEnvironment dataHome("XDG_DATA_HOME", home.filePath("data"));

    LibsecretSecureStore store;
    const QString prefix = QStringLiteral("Secure store unavailable: ");
    EXPECT_TRUE(failureOf(store.write("vendrel.test.offline", "do-not-keep-me")).startsWith(prefix));
    EXPECT_TRUE(failureOf(store.read("vendrel.test.offline")).startsWith(prefix));
    EXPECT_TRUE(failureOf(store.readAll()).startsWith(prefix));
    EXPECT_TRUE(failureOf(store.remove("vendrel.test.offline")).startsWith(prefix));

    // Hidden files and subfolders are included, as a fallback file could well sit in a dot folder.
    // An empty tree passes, since there is nothing to look into.
    QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        EXPECT_FALSE(test::readAll(path).contains("do-not-keep-me")) << path.toStdString();
    }
}

TEST(LibsecretSecureStoreTest, ValuesRoundTripThroughTheKeyring) {
    VENDREL_REQUIRE_TEST_KEYRING();
    LibsecretSecureStore store(test::uniqueKeyringScope());
    const QString first = test::uniqueKey("vendrel.test.");
    const QString second = test::uniqueKey("vendrel.test.");
    KeyCleanup cleanup(store, {first, second});

    // Mixes two- and three-byte UTF-8 characters, one outside the 16-bit range, a tab and a line
    // break, so a wrong encoding or a cut at the line end would show.
    const QString unusual = QStringLiteral("sk-åß€ 😀\tline\nend");
    EXPECT_EQ(test::runTask(store.read(first)), std::nullopt);
    test::runTask(store.write(first, "sk-first-value"));
    test::runTask(store.write(second, unusual));
    EXPECT_EQ(test::runTask(store.read(first)), "sk-first-value");
    EXPECT_EQ(test::runTask(store.read(second)), unusual);

    test::runTask(store.write(first, "sk-replaced"));
    const SecureStoreEntries all = test::runTask(store.readAll());
    EXPECT_EQ(valueIn(all, first), "sk-replaced");
    EXPECT_EQ(valueIn(all, second), unusual);
    // valueIn() stops at the first match and would not notice a second entry, so the count shows
    // that writing again replaced the old entry.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const auto &e) { return e.first == first; }), 1);

    test::runTask(store.remove(first));
    test::runTask(store.remove(first)); // removing a missing key is fine
    EXPECT_EQ(test::runTask(store.read(first)), std::nullopt);
    EXPECT_EQ(valueIn(test::runTask(store.readAll()), first), std::nullopt);
    EXPECT_EQ(test::runTask(store.read(second)), unusual);
}

TEST(LibsecretSecureStoreTest, CallsCompleteOnTheEventLoopInsteadOfBlockingIt) {
    VENDREL_REQUIRE_TEST_KEYRING();
    LibsecretSecureStore store(test::uniqueKeyringScope());
    const QString key = test::uniqueKey("vendrel.test.");
    KeyCleanup cleanup(store, {key});

    auto writing = store.write(key, "sk-async");
    EXPECT_FALSE(writing.isReady()); // the caller got control back at once
    test::runTask(std::move(writing));
    auto reading = store.read(key);
    EXPECT_FALSE(reading.isReady());
    EXPECT_EQ(test::runTask(std::move(reading)), "sk-async");
}

TEST(LibsecretSecureStoreTest, AnEntryAnotherProgramRemovesDuringAReadOfAllIsLeftOutWithoutFailingIt) {
    VENDREL_REQUIRE_TEST_KEYRING();
    const QString scope = test::uniqueKeyringScope();
    LibsecretSecureStore store(scope);
    const QStringList keys = {test::uniqueKey("vendrel.test."), test::uniqueKey("vendrel.test."),
                              test::uniqueKey("vendrel.test.")};
    KeyCleanup cleanup(store, keys);
    for (const QString &key : keys) {
        // Each value contains its key, so a value returned under the wrong key would fail the
        // comparison below.
        test::runTask(store.write(key, "sk-" + key));
    }

    const QString churned = QStringLiteral("vendrel.test.churned");
    // Works in the store's own scope, which puts its short-lived entry among those that readAll()
    // looks for.
    test::KeyringChurner churner(scope, churned);
    ASSERT_TRUE(churner.waitUntilChurning()) << churner.output().toStdString();
    const test::GlibWarnings warnings;
    for (int round = 1; round <= 30; ++round) {
        SCOPED_TRACE(round);
        SecureStoreEntries all;
        ASSERT_NO_THROW(all = test::runTask(store.readAll()));
        for (const QString &key : keys) {
            EXPECT_EQ(valueIn(all, key), "sk-" + key);
        }
        // The churned entry may be caught in one round and absent in the next; both are right. A
        // key that is neither ours nor the churned one is a failure.
        EXPECT_TRUE(std::all_of(all.begin(), all.end(), [&](const auto &e) {
            return keys.contains(e.first) || e.first == churned;
        }));
        // Ends at the first bad round, so that one fault is not reported up to 30 times.
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_GT(churner.stop(), 0) << churner.output().toStdString();
    EXPECT_TRUE(warnings.seen().isEmpty()) << warnings.text();
}

TEST(LibsecretSecureStoreTest, AStoreWithAScopeSeesOnlyTheEntriesOfItsScope) {
    VENDREL_REQUIRE_TEST_KEYRING();
    LibsecretSecureStore mine(test::uniqueKeyringScope());
    LibsecretSecureStore other(test::uniqueKeyringScope());
    const QString key = test::uniqueKey("vendrel.test.");
    // The same key is stored under two scopes, and a removal reaches just the scope of its own
    // store, so each store needs its own cleanup.
    KeyCleanup cleanMine(mine, {key});
    KeyCleanup cleanOther(other, {key});

    test::runTask(mine.write(key, "sk-mine"));
    test::runTask(other.write(key, "sk-other"));
    EXPECT_EQ(test::runTask(mine.read(key)), "sk-mine");
    EXPECT_EQ(test::runTask(other.read(key)), "sk-other");
    const SecureStoreEntries all = test::runTask(mine.readAll());
    // Has to be an ASSERT: front() on an empty list is undefined, so the test must not go on
    // without an entry.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.front(), std::make_pair(key, QStringLiteral("sk-mine")));
    // The program's own store, which has no scope, lists neither.
    LibsecretSecureStore unscoped;
    for (const auto &[listed, value] : test::runTask(unscoped.readAll())) {
        EXPECT_NE(listed, key) << value.toStdString();
    }

    // The removal has to match the scope as well as the key; matching by key alone would take the
    // first store's entry along.
    test::runTask(other.remove(key));
    EXPECT_EQ(test::runTask(mine.read(key)), "sk-mine");
    EXPECT_EQ(test::runTask(other.read(key)), std::nullopt);
}
