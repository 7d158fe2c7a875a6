#pragma once

// A full disk for the test process: while a FullDisk lives, no file of the
// process grows past a few bytes (the write fails, as on a disk with no
// space left), so every state file's replacement fails. The children the
// process starts meanwhile inherit the limit; what they print through pipes
// is not limited.

#include <csignal>

#include <sys/resource.h>

namespace vendrel::test {

class FullDisk {
public:
    FullDisk() {
        ::getrlimit(RLIMIT_FSIZE, &_previous);
        _signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tiny = _previous;
        tiny.rlim_cur = 8;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &_previous);
        std::signal(SIGXFSZ, _signal);
    }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

private:
    rlimit _previous{};
    void (*_signal)(int) = nullptr;
};

} // namespace vendrel::test
