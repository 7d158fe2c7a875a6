#include "core/process_runner.h"

#include "core/async_event.h"
#include "core/background_task.h"
#include "core/errors.h"
#include "core/http_get.h"
#include "platform/command_process_host.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>

#include <csignal>
#include <map>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace vendrel {

namespace {

struct RunState {
    AsyncEvent done;
    bool finished = false;
    bool failedToStart = false;
    bool crashed = false;
    bool overLimit = false;
    bool endedAtClose = false; // ended by endReadingCommands
    int exitCode = -1;
    QString startError;
    // Each stream decoded as it arrives, a batch at a time: a long output
    // is never held as bytes and text at once, nor decoded in one go.
    struct Stream {
        QStringDecoder decoder{QStringDecoder::System};
        qint64 bytes = 0;
        QByteArray pending;
        QString text;
        std::function<QString(QString piece)> keep; // what is kept of each piece; none: all
        void decodePending() {
            QString piece = decoder.decode(pending);
            pending.resize(0);
            text += keep ? keep(std::move(piece)) : piece;
        }
        void drop() {
            pending = QByteArray();
            text = QString();
        }
    };
    Stream out;
    Stream err;
};

// The bytes of a stream decoded at once: a few milliseconds of work.
constexpr qsizetype kDecodedAtOnce = 256 * 1024;

// How long a run waits for a child it ended to be reaped.
constexpr std::chrono::seconds kEndedChildWait(2);

QString displayName(const QString &program) {
    const QString name = QFileInfo(program).fileName();
    return name.isEmpty() ? program : name;
}

// The program's name and the words of its subcommand ("tunnel-client
// profiles list", "uv tool dir"), without options or values: the command
// as a message names it.
QString commandTitle(const QString &program, const QStringList &arguments) {
    static const QRegularExpression word(QStringLiteral("^[A-Za-z][A-Za-z0-9-]{0,31}$"));
    QString title = displayName(program);
    for (const QString &argument : arguments) {
        if (!word.match(argument).hasMatch()) {
            break;
        }
        title += u' ' + argument;
    }
    return title;
}

QString secondsText(std::chrono::milliseconds timeout) {
    const double seconds = timeout.count() / 1000.0;
    return QString::number(seconds, 'g', 6);
}

// Keeps what arrived unless the stream is past the limit: then nothing of
// either stream is kept, and the run is told to give up.
void keepOutput(RunState &state, RunState::Stream &into, const QByteArray &bytes, qint64 limit) {
    if (state.overLimit) {
        return;
    }
    if (into.bytes + bytes.size() > limit) {
        state.overLimit = true;
        state.out.drop();
        state.err.drop();
        state.done.set();
        return;
    }
    into.bytes += bytes.size();
    into.pending += bytes;
    if (into.pending.size() >= kDecodedAtOnce) {
        into.decodePending();
    }
}

// The properties of a command's process that tell it only reads, and that
// it runs under a watcher.
constexpr const char *kOnlyReadsProperty = "vendrel.onlyReads";
constexpr const char *kWatchedProperty = "vendrel.watched";

// Kills the group of a command that only reads and runs without a watcher
// (this program cannot be one), or did not end when its watcher was asked:
// the command's group, or the process alone when it has no group of its
// own. Only while our child, not reaped yet: its id, and so its group's,
// cannot have been given to another process.
void killGroup(QProcess &process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    const auto pid = static_cast<pid_t>(process.processId());
    if (pid <= 0 || ::getpgid(pid) != pid || ::kill(-pid, SIGKILL) != 0) {
        process.kill();
    }
}

// Ends a command that only reads and everything it started: its watcher
// (see CommandProcessHost) kills the command's tree and exits. Only while
// the watcher is our child, not reaped yet: its id cannot have been given
// to another process.
void endReading(QProcess &process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    if (process.property(kWatchedProperty).toBool()) {
        CommandProcessHost::endReadingCommand(process.processId());
    } else {
        killGroup(process);
    }
}

// The executable a command's program names, as the watcher runs it: a bare
// name found on our PATH, a relative path taken from the working folder.
// Empty when there is none, and the command is then started as it is, so
// that the failure is told as for any other.
QString watchedExecutable(const QString &program, const QString &workingDirectory) {
    QString path;
    if (!program.contains(u'/')) {
        path = QStandardPaths::findExecutable(program);
    } else {
        path = QDir(workingDirectory.isEmpty() ? QDir::currentPath() : workingDirectory).absoluteFilePath(program);
    }
    const QFileInfo info(path);
    return !path.isEmpty() && info.isFile() && info.isExecutable() ? path : QString();
}

// Holds every command's process while it runs, and those whose wait timed
// out until they end: a destroyed QProcess would kill its child, and an
// unreaped child would linger as a zombie. It knows the runs of the
// commands that only read, so that they can all be ended at once. It goes
// with the application, and with it what still runs: a command that only
// reads is ended with all it started, as at its time-out; any other is left
// to finish by itself, as at a time-out too, since killing an install could
// leave a tool half-installed.
class CommandKeeper final : public QObject {
public:
    explicit CommandKeeper(QObject *parent) : QObject(parent) {}
    ~CommandKeeper() override {
        const QList<QProcess *> processes = findChildren<QProcess *>(QString(), Qt::FindDirectChildrenOnly);
        for (QProcess *process : processes) {
            if (process->state() != QProcess::NotRunning && process->property(kOnlyReadsProperty).toBool()) {
                process->disconnect();
                endReading(*process);
            }
        }
        for (QProcess *process : processes) {
            if (process->state() == QProcess::NotRunning) {
                continue;
            }
            process->disconnect();
            if (process->property(kOnlyReadsProperty).toBool()) {
                if (!process->waitForFinished(static_cast<int>(std::chrono::milliseconds(kEndedChildWait).count()))) {
                    killGroup(*process);
                    process->waitForFinished(static_cast<int>(std::chrono::milliseconds(kEndedChildWait).count()));
                }
                continue;
            }
            process->closeReadChannel(QProcess::StandardOutput);
            process->closeReadChannel(QProcess::StandardError);
            CommandProcessHost::handOverOutput(process->processId(),
                                               buildChildEnvironment({}, false).toStringList());
            process->setParent(nullptr); // deliberately never destroyed: that would kill the child
        }
    }

    void keepReading(QProcess *process, const std::shared_ptr<RunState> &state) {
        _reading[process] = state;
        QObject::connect(process, &QObject::destroyed, this, [this, process]() { _reading.erase(process); });
    }

    // Ends every command that only reads and still runs; its run is told.
    void endReadingNow() {
        const auto reading = _reading;
        for (const auto &[process, watched] : reading) {
            const std::shared_ptr<RunState> state = watched.lock();
            if (!state || state->finished || state->failedToStart || state->overLimit) {
                continue;
            }
            endReading(*process);
            state->endedAtClose = true;
            state->done.set();
        }
    }

private:
    std::map<QProcess *, std::weak_ptr<RunState>> _reading;
};

CommandKeeper *commandKeeper() {
    static QPointer<CommandKeeper> keeper;
    if (!keeper) {
        keeper = new CommandKeeper(QCoreApplication::instance());
        keeper->setObjectName(QStringLiteral("vendrel.processKeeper"));
    }
    return keeper;
}

// Gives up on a child that still runs: nothing more of its output is read
// into the run or kept, and it is reaped when it ends. One that only reads
// is ended with all it started (see endReading), and waited for a moment so
// that it is gone when the caller hears of it.
QCoro::Task<void> letGo(QProcess *process, bool end, std::shared_ptr<Clock> clock) {
    process->disconnect();
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        co_return;
    }
    // A closed channel is still drained, so a child left to finish never
    // blocks on a full pipe, but what it reads is dropped.
    process->closeReadChannel(QProcess::StandardOutput);
    process->closeReadChannel(QProcess::StandardError);
    auto ended = std::make_shared<AsyncEvent>();
    QObject::connect(process, &QProcess::finished, process, [process, ended]() {
        ended->set();
        process->deleteLater();
    });
    if (!end) {
        co_return;
    }
    endReading(*process);
    auto waited = std::make_shared<AsyncEvent>();
    QObject::connect(process, &QProcess::finished, process, [waited]() { waited->set(); });
    fireAndForgetCall(
        [clock, waited]() -> QCoro::Task<void> {
            co_await clock->sleep(kEndedChildWait);
            waited->set();
        },
        QStringLiteral("ended command wait"));
    co_await waited->wait();
    if (!ended->isSet()) {
        killGroup(*process);
        fireAndForgetCall(
            [clock, ended]() -> QCoro::Task<void> {
                co_await clock->sleep(kEndedChildWait);
                ended->set();
            },
            QStringLiteral("killed command wait"));
        co_await ended->wait();
    }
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
    const qint64 limit = options.outputLimit > 0 ? options.outputLimit : kDefaultOutputLimit;
    auto state = std::make_shared<RunState>();
    state->out.keep = options.keepOfStandardOutput;
    CommandKeeper *keeper = commandKeeper();
    auto *process = new QProcess(keeper);
    process->setProperty(kOnlyReadsProperty, options.onlyReads);
    const QString watchedPath = options.onlyReads && CommandProcessHost::watchAvailable()
                                ? watchedExecutable(program, options.workingDirectory)
                                : QString();
    process->setProperty(kWatchedProperty, !watchedPath.isEmpty());
    if (watchedPath.isEmpty()) {
        process->setProgram(program);
        process->setArguments(arguments);
    } else {
        process->setProgram(CommandProcessHost::watchProgram());
        process->setArguments(CommandProcessHost::watchArguments(watchedPath, program, arguments));
    }
    process->setProcessEnvironment(buildChildEnvironment(environment, options.keepControlPlaneKey));
    if (!options.workingDirectory.isEmpty()) {
        process->setWorkingDirectory(options.workingDirectory);
    }
    process->setStandardInputFile(QProcess::nullDevice());
    if (options.onlyReads) {
        // Watched, so that ending it ends all it started too, whatever left
        // its group; without a watch, a group of its own. Known to the
        // keeper either way, which ends it at Exit.
        if (watchedPath.isEmpty()) {
            process->setChildProcessModifier([] { ::setpgid(0, 0); });
        } else {
            process->setChildProcessModifier([parent = QCoreApplication::applicationPid()] {
                CommandProcessHost::tieWatcherToParent(parent);
            });
        }
        keeper->keepReading(process, state);
    } else if (!options.heldDescriptors.empty()) {
        // Ours close when a program is run; in this child alone they stay
        // open (only system calls here: it runs in the fork).
        process->setChildProcessModifier([held = options.heldDescriptors] {
            for (const int fd : held) {
                ::fcntl(fd, F_SETFD, 0);
            }
        });
    }

    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [process, state, limit]() {
        keepOutput(*state, state->out, process->readAllStandardOutput(), limit);
    });
    QObject::connect(process, &QProcess::readyReadStandardError, process, [process, state, limit]() {
        keepOutput(*state, state->err, process->readAllStandardError(), limit);
    });
    QObject::connect(process, &QProcess::finished, process,
                     [process, state, limit](int exitCode, QProcess::ExitStatus status) {
                         keepOutput(*state, state->out, process->readAllStandardOutput(), limit);
                         keepOutput(*state, state->err, process->readAllStandardError(), limit);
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
    if (options.onlyReads && watchedPath.isEmpty() && process->state() != QProcess::NotRunning) {
        // Here too, so that the group exists whichever of the two runs first.
        const auto pid = static_cast<pid_t>(process->processId());
        ::setpgid(pid, pid);
    }
    if (options.onStarted && process->state() != QProcess::NotRunning && process->processId() > 0) {
        try {
            options.onStarted(process->processId());
        } catch (...) {
            // only a report: the run goes on
        }
    }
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
    if (state->overLimit) {
        co_await letGo(process, options.onlyReads, clock);
        throw OutputLimitError(commandTitle(program, arguments) + " printed more than " + byteSizeText(limit) +
                               ", so its output was not read.");
    }
    if (state->endedAtClose) {
        state->out.drop();
        state->err.drop();
        co_await letGo(process, true, clock);
        throw TimeoutError(commandTitle(program, arguments) + " was ended: the application is closing.");
    }
    if (!state->finished) {
        if (options.onTimeout) {
            try {
                options.onTimeout(process->processId());
            } catch (...) {
                // the time-out is what the caller hears of
            }
        }
        // What it printed so far is of no use to anyone now.
        state->out.drop();
        state->err.drop();
        co_await letGo(process, options.onlyReads, clock);
        throw TimeoutError(displayName(program) + " did not finish within " + secondsText(timeout) + " s.");
    }
    process->deleteLater();
    ProcessResult result;
    result.exitCode = state->exitCode;
    result.crashed = state->crashed;
    state->out.decodePending();
    state->err.decodePending();
    result.standardOutput = std::move(state->out.text);
    result.standardError = std::move(state->err.text);
    co_return result;
}

void endReadingCommands() { commandKeeper()->endReadingNow(); }

} // namespace vendrel
