/*
 * Gives keyring tests unique names and runs a helper process on a given scope and key. A test
 * constructs the KeyringChurner, waits for it to report that it is churning, and calls stop for
 * its count of rounds.
 */
#include "support/keyring.h"

#include "support/own_process.h"
#include "support/test_support.h"

#include <QUuid>

#include <csignal>

namespace vendrel::test {

bool hasTestKeyring() { return !qEnvironmentVariableIsEmpty("VENDREL_TEST_SECRET_SERVICE"); }

QString uniqueKey(const QString &prefix) { return prefix + QUuid::createUuid().toString(QUuid::WithoutBraces); }

QString uniqueKeyringScope() { return uniqueKey(QStringLiteral("test-")); }

KeyringChurner::KeyringChurner(const QString &scope, const QString &key) : _process(std::make_unique<QProcess>()) {
    _process->setProgram(QStringLiteral(VENDREL_KEYRING_CHURNER));
    _process->setArguments({scope, key});
    // Has to be set up before the start, so that it covers the child from the beginning.
    endWithThisProcess(*_process);
    _process->start();
}

KeyringChurner::~KeyringChurner() { stop(); }

bool KeyringChurner::waitUntilChurning() {
    waitUntil(
        [&] {
            // Collected on every poll to keep the helper's error text; an early exit also ends the
            // wait.
            _output += QString::fromUtf8(_process->readAllStandardError());
            return _process->canReadLine() || _process->state() == QProcess::NotRunning;
        },
        std::chrono::seconds(60));
    return _process->canReadLine() && _process->readLine().trimmed() == "churning";
}

long KeyringChurner::stop() {
    if (_process->state() == QProcess::NotRunning) {
        return -1;
    }
    _process->terminate();
    _process->waitForFinished(60000);
    _output += QString::fromUtf8(_process->readAllStandardError());
    const QByteArray last = _process->readAllStandardOutput().trimmed().split('\n').last();
    // The helper must handle the terminate signal and exit with 0 by itself; dying from the signal
    // counts as a crash and gives -1.
    if (_process->exitStatus() != QProcess::NormalExit || _process->exitCode() != 0 || !last.startsWith("rounds ")) {
        return -1;
    }
    // Skips the seven characters of "rounds ", so "rounds 42" gives 42.
    return last.mid(7).toLong();
}

} // namespace vendrel::test
