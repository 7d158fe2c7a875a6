#include "platform/linux_hidden_process_launcher.h"

#include "core/errors.h"
#include "core/storage/file_access.h"
#include "platform/descriptor_closing.h"
#include "platform/launched_child_reaper.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace vendrel {

namespace {

// What the two forked processes report through the pipe.
struct Report {
    char kind;   // 'p': the launched pid; 'c': chdir failed; 'e': exec failed; 'f': fork failed
    int value;   // the pid or errno
};

// Everything between fork and exec must be async-signal-safe: no allocation,
// no locks. These helpers only make system calls.
void report(int fd, char kind, int value) {
    const Report message{kind, value};
    [[maybe_unused]] const ssize_t written = ::write(fd, &message, sizeof message);
}

[[noreturn]] void runLaunched(int pipeFd, const char *program, char *const argv[], char *const envp[],
                              const char *workingDirectory, int errorFd) {
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &fallback, nullptr);

    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(errorFd >= 0 ? errorFd : null, 2);
        if (null > 2) {
            ::close(null);
        }
    }
    if (workingDirectory && ::chdir(workingDirectory) != 0) {
        report(pipeFd, 'c', errno);
        ::_exit(127);
    }
    markDescriptorsCloseOnExecFrom(3); // the report pipe closes too, on success
    ::execve(program, argv, envp);
    report(pipeFd, 'e', errno);
    ::_exit(127);
}

// The process's standard error file, appended to: its folder opened without
// following a link there, the file made afresh in it (FileAccess's own-file
// rules). -1 when it cannot be had.
int openStandardErrorFile(const QString &path) {
    const QFileInfo where(path);
    const int folder = FileAccess::openOwnFolder(where.path(), true);
    if (folder < 0) {
        return -1;
    }
    const int fd =
        FileAccess::openOwnFileDescriptorAt(folder, where.fileName(), FileAccess::Write::truncateThenAppend, nullptr);
    ::close(folder);
    return fd;
}

// A second opening of the file behind fd, for reading and writing at any
// place (no append): the same file even once its name is gone or taken by
// something else. -1 when it cannot be had.
int reopenForBounding(int fd) {
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    return ::open(self.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// Whether this system gives pidfds, through which a child is watched and
// reaped from the event loop.
bool childrenCanBeWatched() {
    static const bool available = [] {
        const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
        if (fd < 0) {
            return false;
        }
        ::close(static_cast<int>(fd));
        return true;
    }();
    return available;
}

} // namespace

LinuxHiddenProcessLauncher::Outcome LinuxHiddenProcessLauncher::start(const QString &executable,
                                                                      const QStringList &arguments,
                                                                      const QProcessEnvironment &environment,
                                                                      const QString &workingDirectory,
                                                                      const QString &standardErrorFile) {
    // A bare name is looked up on our PATH; a path is taken from our current
    // folder, before the child changes its own.
    const QString program = executable.contains(u'/') ? QFileInfo(executable).absoluteFilePath()
                                                      : QStandardPaths::findExecutable(executable);
    if (program.isEmpty()) {
        return Outcome{0, systemErrorText(ENOENT)};
    }

    // Everything the children need is built before the fork.
    const QByteArray programBytes = QFile::encodeName(program);
    std::vector<QByteArray> argumentBytes{QFile::encodeName(executable)};
    for (const QString &argument : arguments) {
        argumentBytes.push_back(argument.toLocal8Bit());
    }
    std::vector<char *> argv;
    for (QByteArray &bytes : argumentBytes) {
        argv.push_back(bytes.data());
    }
    argv.push_back(nullptr);
    std::vector<QByteArray> environmentBytes;
    for (const QString &entry : environment.toStringList()) {
        environmentBytes.push_back(entry.toLocal8Bit());
    }
    std::vector<char *> envp;
    for (QByteArray &bytes : environmentBytes) {
        envp.push_back(bytes.data());
    }
    envp.push_back(nullptr);
    const bool changeFolder = !workingDirectory.trimmed().isEmpty();
    const QByteArray folderBytes = QFile::encodeName(workingDirectory);

    // A fresh file each launch: what it holds is this process's own output.
    // The file is ours: a link put in its place is replaced, never followed,
    // so whatever it pointed at is neither emptied nor written to. The child
    // appends to it; the caller bounds it through a descriptor of its own.
    int errorFd = -1;
    int keptErrorFd = -1;
    if (!standardErrorFile.isEmpty()) {
        errorFd = openStandardErrorFile(standardErrorFile);
        if (errorFd >= 0) {
            keptErrorFd = reopenForBounding(errorFd);
        }
    }
    const auto closeErrorFile = [errorFd] {
        if (errorFd >= 0) {
            ::close(errorFd);
        }
    };
    const auto dropKeptErrorFile = [keptErrorFd] {
        if (keptErrorFd >= 0) {
            ::close(keptErrorFd);
        }
    };
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        const int error = errno;
        closeErrorFile();
        dropKeptErrorFile();
        return Outcome{0, systemErrorText(error)};
    }
    // Our own child when its end can be watched through a pidfd: it is then
    // reaped as soon as it ends, and how it ended is known. Otherwise no
    // child of ours at all (a double fork), so it never lingers as our zombie.
    const bool asChild = childrenCanBeWatched();
    const pid_t forked = ::fork();
    if (forked < 0) {
        const int error = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        closeErrorFile();
        dropKeptErrorFile();
        return Outcome{0, systemErrorText(error)};
    }
    if (forked == 0) {
        // A session of its own: no terminal hang-up or job-control signal of
        // ours reaches it, and it outlives this program.
        ::close(pipeFds[0]);
        ::setsid();
        if (asChild) {
            runLaunched(pipeFds[1], programBytes.constData(), argv.data(), envp.data(),
                        changeFolder ? folderBytes.constData() : nullptr, errorFd);
        }
        const pid_t launched = ::fork();
        if (launched < 0) {
            report(pipeFds[1], 'f', errno);
            ::_exit(1);
        }
        if (launched == 0) {
            runLaunched(pipeFds[1], programBytes.constData(), argv.data(), envp.data(),
                        changeFolder ? folderBytes.constData() : nullptr, errorFd);
        }
        report(pipeFds[1], 'p', static_cast<int>(launched));
        ::_exit(0);
    }

    ::close(pipeFds[1]);
    closeErrorFile();
    qint64 pid = asChild ? forked : 0;
    QString error;
    Report message{};
    for (;;) {
        const ssize_t got = ::read(pipeFds[0], &message, sizeof message);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof message)) {
            break; // end of file: the program was started
        }
        switch (message.kind) {
        case 'p': pid = message.value; break;
        case 'c':
            error = "working directory " + workingDirectory + " cannot be used: " + systemErrorText(message.value);
            break;
        case 'e': error = systemErrorText(message.value); break;
        default: error = systemErrorText(message.value); break;
        }
    }
    ::close(pipeFds[0]);
    if (!asChild || !error.isEmpty()) {
        // The intermediate process, or the child that could not run the program.
        while (::waitpid(forked, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (!error.isEmpty() || pid <= 0) {
        dropKeptErrorFile();
        return Outcome{0, error.isEmpty() ? QStringLiteral("the process could not be started") : error};
    }
    bool watched = false;
    if (asChild) {
        const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
        if (fd >= 0) {
            LaunchedChildReaper::instance().track(pid, static_cast<int>(fd));
            watched = true;
        }
    }
    return Outcome{pid, {}, keptErrorFd, watched};
}

} // namespace vendrel
