// Reading netstat and PowerShell output on Windows.

#include "platform/windows_process_inspector.h"

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using Inspector = WindowsProcessInspector;

// Line ends are mixed on purpose: CRLF, one bare LF, and none after the last row, so the parser
// cannot depend on a single kind.
const QString kNetstat = QStringLiteral(
    "\r\nActive Connections\r\n\r\n"
    "  Proto  Local Address          Foreign Address        State           PID\r\n"
    "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1044\r\n"
    "  TCP    0.0.0.0:18080          0.0.0.0:0              LISTENING       7001\r\n"
    "  TCP    127.0.0.1:8080         127.0.0.1:53000        ESTABLISHED     7100\r\n"
    "  TCP    127.0.0.1:8080         127.0.0.1:53001        TIME_WAIT       0\r\n"
    "  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       4242\r\n"
    "  TCP    127.0.0.1:8080         0.0.0.0:0              LISTENING       4242\r\n"
    "  TCP    [::]:8080              [::]:0                 LISTENING       5151\r\n"
    "  TCP    127.0.0.1:8080         0.0.0.0:0              Listening       notapid\r\n"
    "  TCP    127.0.0.1:8080 LISTENING 9999\r\n"
    "  TCP    127.0.0.1:9090\t\t0.0.0.0:0\tLISTENING\t3131\n"
    "  TCP    127.0.0.1:8765         0.0.0.0:0              LISTENING       2020");

TEST(WindowsProcessInspector, NetstatRowsGiveTheListenersOfExactlyThatPort) {
    const QList<std::pair<int, QList<qint64>>> cases = {
        {8080, {4242, 5151}}, // other states, the pid twice, a short row and a bad pid are dropped
        {18080, {7001}},      // 18080 is not taken for 8080, nor 8080 for 18080
        {80, {}},
        {135, {1044}},
        {9090, {3131}},       // tabs separate fields too
        {8765, {2020}},       // last line without a line break
        {0, {}},
    };
    for (const auto &[port, pids] : cases) {
        EXPECT_EQ(Inspector::_parseListeningPids(kNetstat, port), pids) << port;
    }
    EXPECT_TRUE(Inspector::_parseListeningPids("", 8080).isEmpty());
}

TEST(WindowsProcessInspector, ProcessIdLinesSkipWhatIsNoNumber) {
    // A lone CR has to split lines too, otherwise "abc\r5600" would be one unreadable line and
    // 5600 would be lost.
    EXPECT_EQ(Inspector::_parseProcessIds("1200\r\n\r\n  3400  \nabc\r5600"), (QList<qint64>{1200, 3400, 5600}));
    EXPECT_TRUE(Inspector::_parseProcessIds("").isEmpty());
}

TEST(WindowsProcessInspector, CommandsAreArgumentListsWithoutAShell) {
    EXPECT_EQ(Inspector::_commandLineArguments(42).last(),
              "(Get-CimInstance Win32_Process -Filter \"ProcessId = 42\").CommandLine");
    EXPECT_EQ(Inspector::_netstatArguments(), QStringList({"-ano", "-p", "tcp"}));
    // /T ends the child processes along with the given one, and /F forces it.
    EXPECT_EQ(Inspector::_taskkillArguments(42), QStringList({"/PID", "42", "/T", "/F"}));
    // SilentlyContinue keeps Get-Process quiet when no such process runs; the output is then
    // empty, which _parseProcessIds turns into an empty list.
    EXPECT_EQ(Inspector::_tunnelClientIdArguments().last(), "(Get-Process tunnel-client -ErrorAction SilentlyContinue).Id");
}

} // namespace
} // namespace vendrel
