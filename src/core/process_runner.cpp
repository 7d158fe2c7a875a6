#include "core/process_runner.h"

#include "core/async_event.h"
#include "core/background_task.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStringDecoder>

namespace vendrel {

namespace {

// Holds children whose wait timed out until they end: a destroyed QProcess
// would kill its child, and an unreaped child would linger as a zombie.
QObject *processKeeper() {
    static QPointer<QObject> keeper;
    if (!keeper) {
        keeper = new QObject(QCoreApplication::instance());
        keeper->setObjectName(QStringLiteral("vendrel.processKeeper"));
    }
    return keeper;
}

struct RunState {
    AsyncEvent done;
    bool finished = false;
    bool failedToStart = false;
    bool crashed = false;
    int exitCode = -1;
    QString startError;
    QByteArray out;
    QByteArray err;
};

QString decodeSystem(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::System);
    return decoder.decode(bytes);
}

QString displayName(const QString &program) {
    const QString name = QFileInfo(program).fileName();
    return name.isEmpty() ? program : name;
}

QString secondsText(std::chrono::milliseconds timeout) {
    const double seconds = timeout.count() / 1000.0;
    return QString::number(seconds, 'g', 6);
}

} // namespace

QProcessEnvironment buildChildEnvironment(const EnvironmentOverlay &overlay, bool keepControlPlaneKey) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!keepControlPlaneKey) {
        environment.remove(QString::fromLatin1(kControlPlaneApiKeyVariable));
    }
    for (auto it = overlay.cbegin(); it != overlay.cend(); ++it) {
        environment.insert(it.key(), it.value());
    }
    return environment;
}

QCoro::Task<ProcessResult> runToCompletion(QString program, QStringList arguments,
                                           std::chrono::milliseconds timeout, EnvironmentOverlay environment,
                                           RunOptions options) {
    const std::shared_ptr<Clock> clock = options.clock ? options.clock : Clock::system();
    auto state = std::make_shared<RunState>();
    auto *process = new QProcess();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessEnvironment(buildChildEnvironment(environment, options.keepControlPlaneKey));
    if (!options.workingDirectory.isEmpty()) {
        process->setWorkingDirectory(options.workingDirectory);
    }
    process->setStandardInputFile(QProcess::nullDevice());

    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [process, state]() { state->out += process->readAllStandardOutput(); });
    QObject::connect(process, &QProcess::readyReadStandardError, process,
                     [process, state]() { state->err += process->readAllStandardError(); });
    QObject::connect(process, &QProcess::finished, process,
                     [process, state](int exitCode, QProcess::ExitStatus status) {
                         state->out += process->readAllStandardOutput();
                         state->err += process->readAllStandardError();
                         state->finished = true;
                         state->crashed = status == QProcess::CrashExit;
                         state->exitCode = state->crashed ? -1 : exitCode;
                         state->done.set();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, state](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            state->failedToStart = true;
            state->startError = process->errorString();
            state->done.set();
        }
    });

    process->start();
    // The watcher holds the run only weakly, so a finished run's output is
    // freed at once rather than when the time-out would have passed.
    std::weak_ptr<RunState> watched = state;
    fireAndForgetCall(
        [clock, timeout, watched]() -> QCoro::Task<void> {
            co_await clock->sleep(timeout);
            if (const auto alive = watched.lock()) {
                alive->done.set();
            }
        },
        QStringLiteral("command time-out"));

    co_await state->done.wait();

    if (state->failedToStart) {
        process->deleteLater();
        throw ProcessStartError("Failed to start " + displayName(program) + ": " + state->startError);
    }
    if (!state->finished) {
        process->setParent(processKeeper());
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        throw TimeoutError(displayName(program) + " did not finish within " + secondsText(timeout) + " s.");
    }
    process->deleteLater();
    ProcessResult result;
    result.exitCode = state->exitCode;
    result.crashed = state->crashed;
    result.standardOutput = decodeSystem(state->out);
    result.standardError = decodeSystem(state->err);
    co_return result;
}

} // namespace vendrel
