#pragma once

#include "core/process_runner.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>

namespace vendrel {

// The tunnel-client command lines that create and check profiles, and how
// their output is read.
class TunnelClientCommands {
public:
    TunnelClientCommands() = delete;

    static constexpr std::chrono::milliseconds initTimeout{45000};
    static constexpr std::chrono::milliseconds doctorTimeout{45000};
    static constexpr std::chrono::milliseconds provisioningDoctorTimeout{60000};
    static constexpr std::chrono::milliseconds healthTimeout{8000};

    // init --profile <name> --tunnel-id <id> --mcp-server-url <url>
    // --health-listen-addr 127.0.0.1:<port> [--force]
    static QStringList initArguments(const QString &profileName, const QString &tunnelId, const QString &mcpServerUrl,
                                     int healthPort, bool force);
    // doctor --profile <name> --explain --health.listen-addr 127.0.0.1:0
    // (the profile's own address is held while its tunnel runs)
    static QStringList doctorArguments(const QString &profileName);
    // doctor --profile <name> --explain --json --health.listen-addr 127.0.0.1:0
    static QStringList provisioningDoctorArguments(const QString &profileName);
    // health --url <base> --require-control-plane-poll --json
    static QStringList healthArguments(const QString &baseUrl);

    // The file that keeps a detached tunnel's standard error, one per profile
    // name (compared ignoring case) in the logs folder; its folder is made
    // when missing. The launch bounds it while the tunnel runs
    // (LaunchedErrorFiles).
    static QString errorLogPath(const QString &profileName);
    // The same file's path alone, for a reader: nothing is made.
    static QString errorLogFile(const QString &profileName);
    // Cuts back, once in this run, every tunnel's standard error file left
    // in the logs folder by an earlier run that has grown past its bound
    // (see LaunchedErrorFiles), whatever its profile's auto restart says.
    // The monitors ask for it when they start.
    static void boundLeftoverErrorLogs();

    // Standard output and error output, each trimmed; the non-empty ones,
    // standard output first, joined by CR LF.
    static QString combined(const ProcessResult &result);

    // Whether a failed health report only says that no control-plane poll
    // has succeeded yet (worth waiting for): its text says so, with or
    // without the hyphen, or it is tunnel-client's JSON report whose poll
    // section has not succeeded and names no other error.
    static bool reportsNoControlPlanePollYet(const QString &report);
    // The text a failed health check is reported with: the report itself,
    // or, when it is tunnel-client's JSON report, the sentence its poll
    // section gives (never the multi-line report).
    static QString healthFailureText(const QString &report, const QDateTime &nowUtc);
};

} // namespace vendrel
