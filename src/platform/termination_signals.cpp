/*
 * Carries a signal out of handler context through a pipe: the handler writes the signal's number
 * as one byte, a socket notifier wakes the event loop, and the loop side drains the pipe and
 * emits. The pipe and the saved handlers are process-wide because a signal handler receives no
 * object pointer.
 */
#include "platform/termination_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace vendrel {

namespace {

// The write end of the pipe the handler reports through; -1 when none.
volatile sig_atomic_t gWriteEnd = -1;
int gPipe[2] = {-1, -1};

void onTerminationSignal(int signalNumber) {
    // write() may change errno while the interrupted code is about to read it.
    const int savedErrno = errno;
    const int fd = gWriteEnd;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // Nothing to do about a full pipe: one byte is enough.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

constexpr int kSignals[] = {SIGTERM, SIGINT};
// The handling in place before ours, put back after the first request.
struct sigaction gPrevious[std::size(kSignals)];

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent) {
    // An open pipe belongs to another object; this one then keeps a null _notifier, and its
    // destructor leaves the shared state alone. O_NONBLOCK also lets the drain loop end on an
    // empty pipe.
    if (gPipe[0] >= 0 || ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    // Set before the handlers go in, so the very first signal finds the pipe.
    gWriteEnd = gPipe[1];
    struct sigaction action {};
    action.sa_handler = &onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &action, &gPrevious[i]);
    }
    _notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &TerminationSignals::_readPending);
}

TerminationSignals::~TerminationSignals() {
    if (_notifier == nullptr) {
        return;
    }
    // The handlers must go before the pipe closes, or a late signal could write to a reused
    // descriptor number.
    _restoreDefaults();
    delete _notifier;
    _notifier = nullptr;
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

void TerminationSignals::_restoreDefaults() {
    if (_restored) {
        return;
    }
    _restored = true;
    gWriteEnd = -1;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    }
}

void TerminationSignals::_readPending() {
    unsigned char byte = 0;
    int first = 0;
    while (::read(gPipe[0], &byte, 1) == 1) {
        if (first == 0) {
            first = byte;
        }
    }
    if (first == 0 || _restored) {
        return;
    }
    // Restored before emitting, so a second signal during a slow shutdown already meets the
    // earlier handling.
    _restoreDefaults();
    Q_EMIT requested(first);
}

} // namespace vendrel
