#pragma once

class QProcess;

namespace vendrel::test {

// Runs the current test alone in a new process of this test binary and
// reports its result here. For tests that change what a process keeps for
// its whole life (libsecret's service and GIO's session-bus connection), so
// that the next test in this process never meets it. True in the new
// process, where the test goes on; false here, where the test ends.
bool inOwnProcess();

// The process, once started, is ended by the kernel when this process ends,
// however it ends: a test killed half-way leaves none of its helpers behind.
// (The kernel ties it to the thread that starts it: the main thread.)
void endWithThisProcess(QProcess &process);

} // namespace vendrel::test

// Goes on with the current test only in a process of its own (see
// inOwnProcess).
#define VENDREL_RUN_IN_OWN_PROCESS()                                                                         \
    do {                                                                                                     \
        if (!::vendrel::test::inOwnProcess()) {                                                              \
            return;                                                                                          \
        }                                                                                                    \
    } while (false)
