/*
 * Builds the text of single console notes by joining fixed wording with the values passed in;
 * nothing is written, logged or stored here. The counts and PIDs come from the caller already
 * decided, so a limit that appears in a note is wording and is not compared with anything.
 * Messages and profile names are inserted as they come, while the dashboard reason goes through
 * singleLine first. The functions share no changing state, so they can be called in any order.
 */
#include "services/tunnels/tunnel_console_notes.h"

#include <QRegularExpression>

namespace vendrel::console_notes {

namespace {
// The separator brings its own blanks, so the notes add none around it.
const QString dot = QStringLiteral(" \u00b7 ");
// QString::number ignores the locale, so PID 12345 is written without group separators.
QString number(qint64 value) { return QString::number(value); }
} // namespace

QString replacingUnhealthyTunnel(qint64 pid, const QString &profileName) {
    return "[recovery] replacing unhealthy tunnel PID " + number(pid) + dot + "verified profile " + profileName;
}

QString movedAdminPort(int oldPort, int newPort) {
    return "[recovery] automatically moved Admin/Health port " + number(oldPort) + " -> " + number(newPort) +
           "; Serena MCP URL unchanged";
}

QString launchedDetachedRuntime(const QString &executable, const QString &profileName, qint64 pid) {
    return "[detached runtime] > " + executable + " run --profile " + profileName + dot + "PID " + number(pid);
}

QString serenaDashboardNotOff(const QString &reason) {
    return "[detached runtime] > Serena's web dashboard could not be switched off: " + singleLine(reason);
}

QString stoppingDetachedPid(qint64 pid, const QString &profileName) {
    return "[stopping detached PID " + number(pid) + dot + "verified profile " + profileName + "]";
}

QString sessionAppearsInvalid(const QString &message) {
    return "[health] control-plane session appears invalid; confirming once before tunnel restart: " + message;
}

QString sessionInvalidationConfirmed() {
    return QStringLiteral("[auto-restart] control-plane session invalidation confirmed twice; restarting tunnel runtime");
}

QString controlPlaneDegraded(int count, const QString &message) {
    return "[health] control-plane degraded (" + number(count) +
           "); no restart while the local tunnel is ready: " + message;
}

// The 6 is literal text, not a constant shared with the code that counts: a count of 7 would read
// "(7/6)".
QString readinessDegraded(int count, const QString &lastMessage) {
    return "[health] tunnel readiness degraded (" + number(count) + "/6): " + lastMessage;
}

QString readyzDegradedButLive(int count) {
    return "[health] /readyz remains degraded (" + number(count) + ") but /healthz is live; holding recovery";
}

// As with readiness, the limit of 3 is part of the wording and does not follow a change made
// elsewhere.
QString livenessFailed(int count) {
    return "[health] tunnel liveness failed (" + number(count) + "/3); confirming before restart";
}

QString hardLocalFailureConfirmed(int readinessFailures, int livenessFailures) {
    return "[auto-restart] hard local failure confirmed after " + number(readinessFailures) + " readiness and " +
           number(livenessFailures) + " liveness failures; restarting tunnel runtime";
}

// Without a PID the note keeps its shape and ends in "PID -".
QString autoRestartReady(std::optional<qint64> pid) {
    return "[auto-restart] ready" + dot + "PID " + (pid ? number(*pid) : QStringLiteral("-"));
}

QString autoRestartFailed(const QString &text, qint64 retrySeconds) {
    return "[auto-restart] failed: " + text + dot + "retry in " + number(retrySeconds) + "s";
}

QString keptRunningUnmanaged() {
    return QStringLiteral("[auto-restart] Started: tunnel profiles that no project manages are kept running; Stop "
                          "keeps it stopped until Vendrel restarts");
}

QString runtimeKeyNeeded(const QString &profileName) {
    return "[auto-restart] " + profileName +
           " cannot start without a Runtime API Key: add one and choose Start, or choose Stop to keep it stopped "
           "until Vendrel restarts; the same failure at later retries is not logged again";
}

QString singleLine(const QString &text) {
    // The trailing + takes a whole run as one match, so "a\r\n\r\nb" becomes "a b" and not "a",
    // four blanks, "b". Nothing is trimmed: a break at the end of the text leaves a blank there.
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n\\x{0b}\\x{0c}\\x{85}\\x{2028}\\x{2029}]+"));
    QString flat = text;
    flat.replace(breaks, QStringLiteral(" "));
    return flat;
}

} // namespace vendrel::console_notes
