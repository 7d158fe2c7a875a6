#pragma once

#include <QProcess>
#include <QString>

#include <memory>

namespace vendrel::test {

// Whether this run has a private, unlocked keyring (scripts/test-session.sh
// sets VENDREL_TEST_SECRET_SERVICE=1 after starting one).
bool hasTestKeyring();

// A key no other test uses, under the given prefix.
QString uniqueKey(const QString &prefix);

// A scope of its own for the keyring entries of one test, so tests that run
// side by side on the one keyring never see each other's entries.
QString uniqueKeyringScope();

// Another program on the same keyring: it adds an entry under the given
// scope and key and removes it again, over and over, until it is ended.
class KeyringChurner {
public:
    KeyringChurner(const QString &scope, const QString &key);
    ~KeyringChurner();
    KeyringChurner(const KeyringChurner &) = delete;
    KeyringChurner &operator=(const KeyringChurner &) = delete;

    // Waits until its first entry has come and gone; false when it ended
    // or did not get there. What it wrote to its error output meanwhile
    // is in output().
    bool waitUntilChurning();
    // Ends it and gives the rounds it completed (-1 when it failed).
    long stop();
    QString output() const { return _output; }

private:
    std::unique_ptr<QProcess> _process;
    QString _output;
};

} // namespace vendrel::test

// Skips the current test when there is no test keyring.
#define VENDREL_REQUIRE_TEST_KEYRING()                                                                       \
    do {                                                                                                     \
        if (!::vendrel::test::hasTestKeyring()) {                                                            \
            GTEST_SKIP() << "needs the private keyring of scripts/test-session.sh (VENDREL_TEST_SECRET_SERVICE)"; \
        }                                                                                                    \
    } while (false)
