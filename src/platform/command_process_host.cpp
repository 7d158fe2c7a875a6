#include "platform/command_process_host.h"

#include "platform/descriptor_closing.h"
#include "platform/reading_command_watch.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vendrel {

namespace {

bool watchNoted = false;

} // namespace

void CommandProcessHost::watchIfAsked(int argc, char *argv[]) {
    if (asksForReadingCommandWatch(argc, argv)) {
        runReadingCommandWatch(argv + 1);
    }
    watchNoted = true;
}

bool CommandProcessHost::watchAvailable() { return watchNoted; }

QString CommandProcessHost::watchProgram() {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        self[length] = '\0';
        if (const char *slash = std::strrchr(self, '/')) {
            const QString beside = QString::fromLocal8Bit(self, static_cast<qsizetype>(slash - self) + 1) +
                                   QString::fromLatin1(kReadingCommandWatchProgramName);
            if (usableWatchProgram(beside)) {
                return beside;
            }
        }
    }
    return QStringLiteral("/proc/self/exe");
}

bool CommandProcessHost::usableWatchProgram(const QString &path) {
    // It is run in place of this program with the command's arguments: only
    // a file that nobody but its owner, root or this user, can have changed.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return false;
    }
    if ((info.st_mode & S_IWOTH) != 0) {
        return false;
    }
    return ::access(QFile::encodeName(path).constData(), X_OK) == 0;
}

QStringList CommandProcessHost::watchArguments(const QString &executable, const QString &name,
                                               const QStringList &arguments) {
    QStringList all{QString::fromLatin1(kReadingCommandWatchArgument), executable, name};
    all += arguments;
    return all;
}

void CommandProcessHost::tieWatcherToParent(qint64 parent) {
    ::prctl(PR_SET_PDEATHSIG, static_cast<long>(SIGTERM), 0L, 0L, 0L);
    if (::getppid() != static_cast<pid_t>(parent)) {
        ::_exit(kReadingCommandEndedStatus);
    }
}

void CommandProcessHost::endReadingCommand(qint64 watcherPid) {
    if (watcherPid > 0) {
        ::kill(static_cast<pid_t>(watcherPid), SIGTERM);
    }
}

// ---------------------------------------------------------------- the hand-off

namespace {

// Reads a pipe of ours to its end once we are gone, dropping what it reads:
// cat, its standard input the pipe and its output nowhere. A program of its
// own, not a fork of ours: that would hold a copy of all our memory for as
// long as it reads.
constexpr const char *kPipeReader = "/bin/cat";

[[noreturn]] void execPipeReader(int end, char *const environment[]) {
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
    closeDescriptorsFrom(3);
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

} // namespace

void CommandProcessHost::handOverOutput(qint64 pid, const QStringList &environment) {
    // Everything the readers need is made before the fork.
    std::vector<QByteArray> entries;
    for (const QString &entry : environment) {
        entries.push_back(entry.toLocal8Bit());
    }
    std::vector<char *> pointers;
    for (QByteArray &entry : entries) {
        pointers.push_back(entry.data());
    }
    pointers.push_back(nullptr);
    for (const int end : ourEndsOfOutputPipes(pid)) {
        const pid_t forked = ::fork();
        if (forked < 0) {
            continue;
        }
        if (forked == 0) {
            ::setsid();
            if (::fork() == 0) {
                execPipeReader(end, pointers.data());
            }
            ::_exit(0);
        }
        while (::waitpid(forked, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace vendrel
