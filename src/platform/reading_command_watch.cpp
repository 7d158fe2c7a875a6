#include "platform/reading_command_watch.h"

#include "platform/descriptor_closing.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vendrel {

static_assert(kReadingCommandEndedStatus == 128 + SIGKILL);

namespace {

// The watcher runs before anything else of the program that holds it starts
// (no Qt, no threads); it keeps to system calls all the same.

// The signals the watcher waits for: a child's end, and the requests to end
// (ours, a terminal's, and the one the kernel sends when we are gone).
void watchedSignals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGCHLD);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGINT);
}

// Writes the decimal digits of value to `to`; the number of characters.
int putNumber(char *to, long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < static_cast<int>(sizeof digits));
    for (int i = 0; i < count; ++i) {
        to[i] = digits[count - 1 - i];
    }
    return count;
}

// "/proc/<a>/<middle><b>/<last>" with the given parts, NUL-terminated.
void procPath(char *to, long first, const char *middle, long second, const char *last) {
    const char start[] = "/proc/";
    int at = 0;
    for (const char *c = start; *c != '\0'; ++c) {
        to[at++] = *c;
    }
    at += putNumber(to + at, first);
    if (middle != nullptr) {
        for (const char *c = middle; *c != '\0'; ++c) {
            to[at++] = *c;
        }
        at += putNumber(to + at, second);
    }
    for (const char *c = last; *c != '\0'; ++c) {
        to[at++] = *c;
    }
    to[at] = '\0';
}

// Reads up to size - 1 bytes of the file, NUL-terminated; the count, or -1.
ssize_t readSmallFile(const char *path, char *into, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    size_t have = 0;
    while (have + 1 < size) {
        const ssize_t got = ::read(fd, into + have, size - 1 - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        have += static_cast<size_t>(got);
    }
    ::close(fd);
    into[have] = '\0';
    return static_cast<ssize_t>(have);
}

// Room for the children listed in one look: a command with more has the
// rest killed in the next look.
constexpr int kChildrenAtOnce = 512;

// How many looks, a millisecond apart, find children alive but none listed
// before the watcher gives up on them.
constexpr int kUnlistedRounds = 3000;

// The ids of the watcher's children as the kernel lists them; -1 when the
// list cannot be read.
int childrenFromTaskList(pid_t self, pid_t *ids) {
    char path[96];
    procPath(path, self, "/task/", self, "/children");
    char text[8192];
    if (readSmallFile(path, text, sizeof text) < 0) {
        return -1;
    }
    int count = 0;
    long value = -1;
    for (const char *c = text;; ++c) {
        if (*c >= '0' && *c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (*c - '0');
            continue;
        }
        if (value > 0 && count < kChildrenAtOnce) {
            ids[count++] = static_cast<pid_t>(value);
        }
        value = -1;
        if (*c == '\0') {
            break;
        }
    }
    return count;
}

// The same found by the parent named in each process's stat, for a kernel
// without that list.
int childrenFromProcessTable(pid_t self, pid_t *ids) {
    const int folder = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return -1;
    }
    int count = 0;
    alignas(8) char entries[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
        if (got <= 0) {
            break;
        }
        for (long at = 0; at < got;) {
            struct Entry {
                ino64_t inode;
                off64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto *entry = reinterpret_cast<const Entry *>(entries + at);
            at += entry->length;
            long pid = 0;
            const char *c = entry->name;
            for (; *c >= '0' && *c <= '9'; ++c) {
                pid = pid * 10 + (*c - '0');
            }
            if (*c != '\0' || pid <= 0 || count >= kChildrenAtOnce) {
                continue;
            }
            char path[64];
            procPath(path, pid, nullptr, 0, "/stat");
            char stat[1024];
            if (readSmallFile(path, stat, sizeof stat) <= 0) {
                continue;
            }
            // "pid (name) state ppid ...": the name may hold anything, so the
            // fields are counted from its last ')'.
            const char *close = nullptr;
            for (const char *s = stat; *s != '\0'; ++s) {
                if (*s == ')') {
                    close = s;
                }
            }
            if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') {
                continue;
            }
            long parent = 0;
            for (const char *s = close + 4; *s >= '0' && *s <= '9'; ++s) {
                parent = parent * 10 + (*s - '0');
            }
            if (parent == self) {
                ids[count++] = static_cast<pid_t>(pid);
            }
        }
    }
    ::close(folder);
    return count;
}

int ownChildren(pid_t self, pid_t *ids) {
    const int listed = childrenFromTaskList(self, ids);
    return listed >= 0 ? listed : childrenFromProcessTable(self, ids);
}

// Ends the command and everything it started. Each process signalled is a
// child of the watcher not yet reaped, so its id is still its own; and as
// the watcher is their subreaper, what a killed process leaves comes to it
// in turn, until nothing is left.
void endTree(pid_t command, bool commandReaped) {
    if (!commandReaped) {
        // The command's group, while the command is unreaped: the group's
        // id can be no other's.
        ::kill(-command, SIGKILL);
        ::kill(command, SIGKILL);
    }
    const pid_t self = ::getpid();
    pid_t ids[kChildrenAtOnce];
    int unlisted = 0;
    for (;;) {
        const int count = ownChildren(self, ids);
        for (int i = 0; i < count; ++i) {
            ::kill(ids[i], SIGKILL);
        }
        const pid_t reaped = ::waitpid(-1, nullptr, count > 0 ? 0 : WNOHANG);
        if (reaped < 0 && errno == EINTR) {
            continue;
        }
        if (reaped < 0) {
            return; // no child left
        }
        if (reaped == 0) {
            // A child that came after the look: the next look finds it.
            // One that no look shows (no /proc) is given a few seconds.
            if (++unlisted > kUnlistedRounds) {
                return;
            }
            const struct timespec pause {0, 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

[[noreturn]] void exitAs(int status) {
    if (WIFEXITED(status)) {
        ::_exit(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        ::sigaction(signal, &plain, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        // The command has left its own core, if any: its echo here leaves none.
        struct rlimit noCore {};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::kill(::getpid(), signal);
        ::_exit(128 + signal);
    }
    ::_exit(255);
}

[[noreturn]] void watch(pid_t command, bool endAtOnce) {
    // It holds nothing of ours or the command's: no file, and not the
    // command's pipes, whose end tells the runner the output is over.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    closeDescriptorsFrom(3);

    sigset_t waited;
    watchedSignals(&waited);
    int status = 0;
    bool reaped = false;
    while (!endAtOnce && !reaped) {
        siginfo_t info{};
        const int got = ::sigwaitinfo(&waited, &info);
        if (got < 0) {
            continue;
        }
        if (got != SIGCHLD) {
            break; // asked to end
        }
        // Orphans the command left end here as well: each is reaped.
        for (;;) {
            int ended = 0;
            const pid_t which = ::waitpid(-1, &ended, WNOHANG);
            if (which < 0 && errno == EINTR) {
                continue;
            }
            if (which <= 0) {
                break;
            }
            if (which == command) {
                status = ended;
                reaped = true;
            }
        }
    }
    endTree(command, reaped);
    if (!reaped) {
        ::_exit(kReadingCommandEndedStatus);
    }
    exitAs(status);
}

} // namespace

[[noreturn]] void runReadingCommandWatch(char *argv[]) {
    const pid_t parent = ::getppid();
    // Told apart from the application in a process list.
    ::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("vendrel-watch"), 0UL, 0UL, 0UL);
    sigset_t waited;
    watchedSignals(&waited);
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &waited, &previous);
    // A child's end is told to us whatever was inherited.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(SIGCHLD, &plain, nullptr);
    // Once the program that runs the command is gone, the command is ended
    // with all it started.
    ::prctl(PR_SET_PDEATHSIG, static_cast<long>(SIGTERM), 0L, 0L, 0L);
    // Orphans of the command come to us, not to init: set before the
    // command exists, so none can slip past.
    const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0;
    const pid_t command = ::fork();
    if (command == 0) {
        ::setpgid(0, 0);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::execv(argv[1], argv + 2);
        ::_exit(127);
    }
    if (command < 0) {
        ::_exit(127);
    }
    // Here too, so that the group exists whichever of the two runs first.
    ::setpgid(command, command);
    (void)subreaper; // without it, the command's group is still ended
    watch(command, ::getppid() != parent);
}

bool asksForReadingCommandWatch(int argc, char *argv[]) {
    return argc >= 4 && argv[1] != nullptr && std::strcmp(argv[1], kReadingCommandWatchArgument) == 0;
}

} // namespace vendrel
