/*
 * Builds argument lists for tunnel-client, names the file that keeps a tunnel's standard error,
 * and turns the client's output into text or a yes-or-no answer. The argument builders and output
 * readers work on their parameters alone, while the log functions depend on the current logs
 * folder. Health reports may be JSON or plain text, so both report readers try to parse first and
 * fall back to the text when no JSON document comes out.
 */
#include "services/tunnels/tunnel_client_commands.h"

#include "core/json.h"
#include "core/storage/app_paths.h"
#include "core/storage/file_access.h"
#include "services/processes/launched_error_files.h"
#include "services/tunnels/tunnel_control_plane_probe.h"

#include <unistd.h>

namespace vendrel {

QStringList TunnelClientCommands::initArguments(const QString &profileName, const QString &tunnelId,
                                                const QString &mcpServerUrl, int healthPort, bool force) {
    QStringList arguments{QStringLiteral("init"),
                          QStringLiteral("--profile"),
                          profileName,
                          QStringLiteral("--tunnel-id"),
                          tunnelId,
                          QStringLiteral("--mcp-server-url"),
                          mcpServerUrl,
                          QStringLiteral("--health-listen-addr"),
                          "127.0.0.1:" + QString::number(healthPort)};
    if (force) {
        arguments << QStringLiteral("--force");
    }
    return arguments;
}

QStringList TunnelClientCommands::doctorArguments(const QString &profileName) {
    // Port 0 lets the system pick a free port. This option is spelled with a dot here, unlike the
    // --health-listen-addr that init takes.
    return {QStringLiteral("doctor"),  QStringLiteral("--profile"),           profileName,
            QStringLiteral("--explain"), QStringLiteral("--health.listen-addr"), QStringLiteral("127.0.0.1:0")};
}

QStringList TunnelClientCommands::provisioningDoctorArguments(const QString &profileName) {
    return {QStringLiteral("doctor"), QStringLiteral("--profile"), profileName,
            QStringLiteral("--explain"), QStringLiteral("--json"), QStringLiteral("--health.listen-addr"),
            QStringLiteral("127.0.0.1:0")};
}

QString TunnelClientCommands::errorLogPath(const QString &profileName) {
    // Made when missing; a link in its place is left as it stands (and not
    // followed: the launch then keeps no error file).
    const int folder = FileAccess::openOwnFolder(AppPaths::current().logsDirectory(), true);
    // Only the folder's creation matters, so the descriptor is closed at once to avoid leaking one
    // per call. On failure the path is still returned.
    if (folder >= 0) {
        ::close(folder);
    }
    return errorLogFile(profileName);
}

// Lower-casing makes names that differ only in case share a file. ASCII letters, digits, "-" and
// "." stay and anything else, path separators included, becomes "_", so the name cannot leave the
// folder: " My Tunnel" gives tunnel-my_tunnel.stderr.log. A blank name gives
// tunnel-profile.stderr.log.
QString TunnelClientCommands::errorLogFile(const QString &profileName) {
    QString safe;
    for (const QChar c : profileName.trimmed().toLower()) {
        safe += c.isLetterOrNumber() && c.unicode() < 128 ? c : (c == u'-' || c == u'.' ? c : u'_');
    }
    return AppPaths::current().logsDirectory() + "/tunnel-" + (safe.isEmpty() ? QStringLiteral("profile") : safe) +
           ".stderr.log";
}

void TunnelClientCommands::boundLeftoverErrorLogs() {
    // The prefix and suffix must match the names errorLogFile builds, or leftover files are not
    // found.
    LaunchedErrorFiles::instance().boundLeftovers(AppPaths::current().logsDirectory(), QStringLiteral("tunnel-"),
                                                  QStringLiteral(".stderr.log"));
}

QStringList TunnelClientCommands::healthArguments(const QString &baseUrl) {
    return {QStringLiteral("health"), QStringLiteral("--url"), baseUrl, QStringLiteral("--require-control-plane-poll"),
            QStringLiteral("--json")};
}

QString TunnelClientCommands::combined(const ProcessResult &result) {
    QStringList parts;
    // Trimming comes before the emptiness test, so a stream of mere line breaks adds no blank
    // part.
    for (const QString &stream : {result.standardOutput.trimmed(), result.standardError.trimmed()}) {
        if (!stream.isEmpty()) {
            parts << stream;
        }
    }
    return parts.join(QLatin1String("\r\n"));
}

namespace {

bool saysNoPollYet(const QString &text) {
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("no successful control-plane poll observed")) ||
           lower.contains(QLatin1String("no successful control plane poll observed"));
}

} // namespace

bool TunnelClientCommands::reportsNoControlPlanePollYet(const QString &report) {
    const std::optional<Json> document = tryParseJson(report.trimmed().toUtf8());
    if (document && document->is_object()) {
        const Json *poll = jsonMember(*document, "control_plane_poll");
        // A missing "ok" counts as not succeeded. The section's error then decides alone: none, or
        // the no-poll sentence, means keep waiting, while another error gives false even if the
        // sentence stands elsewhere in the report.
        if (poll != nullptr && poll->is_object() && !jsonBool(*poll, "ok").value_or(false)) {
            const QString error = jsonMemberText(*poll, "error").trimmed();
            return error.isEmpty() || saysNoPollYet(error);
        }
    }
    // Reached by plain text, and by JSON without a poll section or with one that succeeded; the
    // whole report is searched.
    return saysNoPollYet(report);
}

QString TunnelClientCommands::healthFailureText(const QString &report, const QDateTime &nowUtc) {
    const QString fallback = QStringLiteral("Tunnel health contract failed.");
    const std::optional<Json> document = tryParseJson(report.trimmed().toUtf8());
    // A bare JSON value such as 42 parses but is neither object nor array, so it is passed on as
    // plain text.
    if (!document || !document->is_structured()) {
        return report.isEmpty() ? fallback : report;
    }
    // What remains here is an array, which cannot hold the named sections of a report.
    if (!document->is_object()) {
        return QStringLiteral("Tunnel control-plane probe returned invalid JSON.");
    }
    const std::optional<TunnelControlPlaneProbeResult> verdict =
        TunnelControlPlaneProbe::evaluateFailedReport(*document, nowUtc);
    // Without a verdict the general sentence is used, which keeps the raw JSON out of the message.
    return verdict ? verdict->message : fallback;
}

} // namespace vendrel
