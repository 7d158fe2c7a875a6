#include "core/process_runner.h"

#include "core/async_event.h"
#include "core/background_task.h"
#include "core/errors.h"
#include "core/http_get.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vendrel {

namespace {

struct RunState {
    AsyncEvent done;
    bool finished = false;
    bool failedToStart = false;
    bool crashed = false;
    bool overLimit = false;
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

// Kills a command that only reads and everything in its group: what a
// wrapper started to do the work, as well as the wrapper. Only while the
// command is our child, not reaped yet: its id, and so its group's, cannot
// have been given to another process.
void killGroup(QProcess &process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    const auto pid = static_cast<pid_t>(process.processId());
    // No such group when it could not be made: the command alone, then.
    if (pid <= 0 || ::kill(-pid, SIGKILL) != 0) {
        process.kill();
    }
}

// The property of a command's process that tells it only reads.
constexpr const char *kOnlyReadsProperty = "vendrel.onlyReads";

// Closes our descriptors from `first` to `last`, both included.
void closeDescriptors(unsigned first, unsigned last, long openMax) {
    if (first > last) {
        return;
    }
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0U) == 0) {
        return;
    }
#endif
    for (long fd = first; fd <= static_cast<long>(last) && fd < openMax; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// Reads a pipe of ours to its end once we are gone, dropping what it reads:
// cat, its standard input the pipe and its output nowhere. A program of its
// own, not a fork of ours: that would hold a copy of all our memory for as
// long as it reads.
constexpr const char *kPipeReader = "/bin/cat";

// In a fork of a process with threads: only system calls, no allocation and
// no lock.
[[noreturn]] void execPipeReader(int end, char *const environment[], long openMax) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(end, 0) < 0) {
        ::_exit(127);
    }
    // Our end reads without blocking; cat waits for what comes.
    const int flags = ::fcntl(0, F_GETFL);
    if (flags >= 0) {
        ::fcntl(0, F_SETFL, flags & ~O_NONBLOCK);
    }
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    // Nothing else of ours stays open in it: no lock, socket or file.
    closeDescriptors(3, ~0U, openMax);
    char name[] = "cat";
    char *arguments[] = {name, nullptr};
    ::execve(kPipeReader, arguments, environment);
    ::_exit(127);
}

// Our ends of the pipes that a child's standard output and error are: the
// descriptors of ours past the standard three that read those pipes.
std::vector<int> ourEndsOfOutputPipes(qint64 pid) {
    std::vector<std::pair<dev_t, ino_t>> pipes;
    for (const int stream : {1, 2}) {
        const QByteArray path = "/proc/" + QByteArray::number(pid) + "/fd/" + QByteArray::number(stream);
        struct stat info {};
        if (::stat(path.constData(), &info) == 0 && S_ISFIFO(info.st_mode)) {
            pipes.emplace_back(info.st_dev, info.st_ino);
        }
    }
    std::vector<int> ends;
    DIR *folder = pipes.empty() ? nullptr : ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return ends;
    }
    while (const dirent *entry = ::readdir(folder)) {
        char *rest = nullptr;
        const long fd = std::strtol(entry->d_name, &rest, 10);
        if (rest == entry->d_name || *rest != '\0' || fd <= 2 || fd == ::dirfd(folder)) {
            continue;
        }
        struct stat info {};
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
        if (::fstat(static_cast<int>(fd), &info) == 0 && S_ISFIFO(info.st_mode) && flags >= 0 &&
            (flags & O_ACCMODE) == O_RDONLY &&
            std::find(pipes.begin(), pipes.end(), std::make_pair(info.st_dev, info.st_ino)) != pipes.end()) {
            ends.push_back(static_cast<int>(fd));
        }
    }
    ::closedir(folder);
    return ends;
}

// Hands each of the child's output pipes to a reader of its own (see
// kPipeReader), no child of ours, that reads until every writer is gone:
// once we are gone too, the child still never blocks on a full pipe, nor
// meets one that nobody reads.
void drainOutputAfterUs(qint64 pid) {
    // Everything the readers need is made before the fork; they get our
    // environment as any command does, without the runtime key.
    std::vector<QByteArray> entries;
    for (const QString &entry : buildChildEnvironment({}, false).toStringList()) {
        entries.push_back(entry.toLocal8Bit());
    }
    std::vector<char *> environment;
    for (QByteArray &entry : entries) {
        environment.push_back(entry.data());
    }
    environment.push_back(nullptr);
    const long openMax = ::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 65536;
    for (const int end : ourEndsOfOutputPipes(pid)) {
        const pid_t forked = ::fork();
        if (forked < 0) {
            continue;
        }
        if (forked == 0) {
            ::setsid();
            if (::fork() == 0) {
                execPipeReader(end, environment.data(), openMax);
            }
            ::_exit(0);
        }
        while (::waitpid(forked, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// Holds every command's process while it runs, and those whose wait timed
// out until they end: a destroyed QProcess would kill its child, and an
// unreaped child would linger as a zombie. It goes with the application,
// and with it what still runs: a command that only reads is ended with its
// group, as at its time-out; any other is left to finish by itself, as at a
// time-out too, since killing an install could leave a tool half-installed.
class CommandKeeper final : public QObject {
public:
    explicit CommandKeeper(QObject *parent) : QObject(parent) {}
    ~CommandKeeper() override {
        for (QProcess *process : findChildren<QProcess *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (process->state() == QProcess::NotRunning) {
                continue;
            }
            process->disconnect();
            if (process->property(kOnlyReadsProperty).toBool()) {
                killGroup(*process);
                process->waitForFinished(static_cast<int>(std::chrono::milliseconds(kEndedChildWait).count()));
                continue;
            }
            process->closeReadChannel(QProcess::StandardOutput);
            process->closeReadChannel(QProcess::StandardError);
            drainOutputAfterUs(process->processId());
            process->setParent(nullptr); // deliberately never destroyed: that would kill the child
        }
    }
};

QObject *processKeeper() {
    static QPointer<QObject> keeper;
    if (!keeper) {
        keeper = new CommandKeeper(QCoreApplication::instance());
        keeper->setObjectName(QStringLiteral("vendrel.processKeeper"));
    }
    return keeper;
}

// Gives up on a child that still runs: nothing more of its output is read
// into the run or kept, and it is reaped when it ends. One that only reads
// is ended with its group (see killGroup), and waited for a moment so that
// it is gone when the caller hears of it.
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
    killGroup(*process);
    fireAndForgetCall(
        [clock, ended]() -> QCoro::Task<void> {
            co_await clock->sleep(kEndedChildWait);
            ended->set();
        },
        QStringLiteral("ended command wait"));
    co_await ended->wait();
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
    auto *process = new QProcess(processKeeper());
    process->setProperty(kOnlyReadsProperty, options.onlyReads);
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessEnvironment(buildChildEnvironment(environment, options.keepControlPlaneKey));
    if (!options.workingDirectory.isEmpty()) {
        process->setWorkingDirectory(options.workingDirectory);
    }
    process->setStandardInputFile(QProcess::nullDevice());
    if (options.onlyReads) {
        // A group of its own, so that ending it ends what it started too.
        process->setChildProcessModifier([] { ::setpgid(0, 0); });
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
    if (options.onlyReads && process->state() != QProcess::NotRunning) {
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

} // namespace vendrel
