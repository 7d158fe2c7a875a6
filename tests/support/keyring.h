#pragma once

#include <QString>

namespace vendrel::test {

// Whether this run has a private, unlocked keyring (scripts/test-session.sh
// sets VENDREL_TEST_SECRET_SERVICE=1 after starting one).
bool hasTestKeyring();

// A key no other test uses, under the given prefix.
QString uniqueKey(const QString &prefix);

} // namespace vendrel::test

// Skips the current test when there is no test keyring.
#define VENDREL_REQUIRE_TEST_KEYRING()                                                                       \
    do {                                                                                                     \
        if (!::vendrel::test::hasTestKeyring()) {                                                            \
            GTEST_SKIP() << "needs the private keyring of scripts/test-session.sh (VENDREL_TEST_SECRET_SERVICE)"; \
        }                                                                                                    \
    } while (false)
