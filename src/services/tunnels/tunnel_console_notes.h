#pragma once

#include <QString>

#include <optional>

namespace vendrel {

// The console lines that the tunnel profile service writes about the
// detached tunnels it starts, stops, repairs and restarts. Each begins with
// its bracketed tag.
namespace console_notes {

// Detached runtimes.
QString replacingUnhealthyTunnel(qint64 pid, const QString &profileName);
QString movedAdminPort(int oldPort, int newPort);
QString launchedDetachedRuntime(const QString &executable, const QString &profileName, qint64 pid);
QString serenaDashboardNotOff(const QString &reason);
QString stoppingDetachedPid(qint64 pid, const QString &profileName);

// Automatic restarts.
QString sessionAppearsInvalid(const QString &message);
QString sessionInvalidationConfirmed();
QString controlPlaneDegraded(int count, const QString &message);
QString readinessDegraded(int count, const QString &lastMessage);
QString readyzDegradedButLive(int count);
QString livenessFailed(int count);
QString hardLocalFailureConfirmed(int readinessFailures, int livenessFailures);
QString autoRestartReady(std::optional<qint64> pid);
QString autoRestartFailed(const QString &text, qint64 retrySeconds);
// The first automatic start of a listed profile that no project manages.
QString keptRunningUnmanaged();
// Said once after a start refused for want of a key: what the user can do.
QString runtimeKeyNeeded(const QString &profileName);

// One line: every run of line breaks (and other vertical separators) becomes
// one blank, so a multi-line message cannot split a console note.
QString singleLine(const QString &text);

} // namespace console_notes

} // namespace vendrel
