/*
 * Starts the test binary again for a single test and turns the child's exit status and output into
 * a result here. An environment variable carrying the test's full name marks the child, which is
 * how inOwnProcess() tells the two sides apart. The parent blocks until the child ends or its time
 * is up.
 */
#include "support/own_process.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace vendrel::test {

namespace {

const QString kOwnProcess = QStringLiteral("VENDREL_TEST_OWN_PROCESS");

// Needs a running test: outside one there is no current test info to read.
QString currentTestName() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QString::fromUtf8(info->test_suite_name()) + u'.' + QString::fromUtf8(info->name());
}

// The result of the test in its own process, as this test's.
void reportOwnProcess(const QProcess &child, const QString &output) {
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        ADD_FAILURE() << "in its own process the test "
                      << (child.exitStatus() == QProcess::NormalExit
                              ? "failed (exit code " + std::to_string(child.exitCode()) + ")"
                              : std::string("crashed"))
                      << ":\n"
                      << output.toStdString();
    } else if (output.contains(QLatin1String("[  SKIPPED ] 1 test"))) {
        // This returns from the helper only; the test body ends through the false that
        // inOwnProcess() gives.
        GTEST_SKIP() << "skipped in its own process:\n" << output.toStdString();
    } else if (!output.contains(QLatin1String("[  PASSED  ] 1 test."))) {
        // Exit code 0 is not enough, since a filter that matches no test can also end with 0.
        ADD_FAILURE() << "the test did not run in its own process:\n" << output.toStdString();
    }
}

} // namespace

void endWithThisProcess(QProcess &process) {
    // Taken before the fork, so the child can compare: a child whose parent has died is handed to
    // another one and would get no death signal.
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // This process ended before the death signal was asked for.
        if (::getppid() != parent) {
            ::_exit(127);
        }
    });
}

bool inOwnProcess() {
    const QString name = currentTestName();
    // The value must equal this test's name; being set is not enough.
    if (qEnvironmentVariable(qPrintable(kOwnProcess)) == name) {
        return true;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kOwnProcess, name);
    // The report files stay this process's own.
    environment.remove(QStringLiteral("GTEST_OUTPUT"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    endWithThisProcess(child);
    // The explicit repeat count overrides one inherited from the environment, so the summary stays
    // at the one test that the report looks for.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + name, QStringLiteral("--gtest_repeat=1")});
    if (!child.waitForStarted(30000)) {
        ADD_FAILURE() << "the test's own process did not start: " << child.errorString().toStdString();
        return false;
    }
    if (!child.waitForFinished(170000)) {
        child.kill();
        child.waitForFinished(30000);
        ADD_FAILURE() << "the test's own process did not end in 170 s:\n"
                      << QString::fromUtf8(child.readAll()).toStdString();
        return false;
    }
    reportOwnProcess(child, QString::fromUtf8(child.readAll()));
    return false;
}

} // namespace vendrel::test
