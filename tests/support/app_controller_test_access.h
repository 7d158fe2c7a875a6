#pragma once

// Reads and sets the controller's private state, for tests and for
// programs that render the interface over a prepared state.

#include "controllers/app_controller.h"

namespace vendrel {

class AppControllerTestAccess {
public:
    explicit AppControllerTestAccess(AppController &controller) : _c(controller) {}

    void setSnapshot(std::optional<ManagerSnapshot> snapshot) { _c._snapshot = std::move(snapshot); }
    void setRuntime(const QString &projectId, ProjectRuntime runtime) { _c._runtimes.insert(projectId, std::move(runtime)); }
    void setStatusMessage(QString text) { _c._statusMessage = std::move(text); }
    void setEnvironmentStatus(std::optional<EnvironmentStatus> status) { _c._environmentStatus = std::move(status); }
    void setCredentials(std::vector<RuntimeCredential> credentials) { _c._credentials = std::move(credentials); }
    void setCredentialStoreLocked(bool locked) { _c._credentialStoreLocked = locked; }
    void setTokenUsage(TokenUsageSnapshot usage) { _c._tokenUsage = std::move(usage); }
    void setUpdateStatus(UpdateStatus status) { _c._updateStatus = std::move(status); }
    void setVersion(QString version) { _c._version = std::move(version); }
    void setInstalledFromPackage(bool packaged) { _c._installedFromPackage = packaged; }
    void setInstallationId(QString id) { _c._installationId = std::move(id); }
    void setStartupEnabled(bool enabled) { _c._startupEnabled = enabled; }
    // As if the start-up tool check had run.
    void setStartupToolCheckDone() { _c._preflightDone = true; }
    void setThemePreference(ThemePreference theme) { _c._themePreference = theme; }
    void setLanguage(AppLanguage language) { _c._language = language; }
    void setConsoleBuffer(const QString &profileName, QString text) { _c._consoleBuffers.insert(profileName, std::move(text)); }
    // As if the monitor had started the profile (by file path) on its own.
    void setKeptRunningUnasked(const QString &profilePath) { _c._keptRunningUnasked.insert(profilePath); }
    // Holds the busy mark (and a profile key) as a running command would.
    void beginBusy(const QString &key, bool showBusy) { _c._beginBusy(key, showBusy); }
    void endBusy(const QString &key, bool showBusy) { _c._endBusy(key, showBusy); }
    int busyDepth() const { return _c._busyDepth; }
    int busyKeyCount(const QString &key) const { return _c._busyProfileKeyCounts.value(key); }
    bool refreshRunning() const { return _c._refreshInFlight.running(); }
    // How long until the next held-back presence notice is due; none when
    // nothing is held back.
    std::optional<qint64> presenceNoticeDueInMs() const { return _c._presence.msUntilNextDue(); }
    // How often the window, shown on a page other than Profiles or Activity,
    // is refreshed.
    static std::chrono::milliseconds visibleRefreshPeriod() { return AppController::kVisibleRefreshPeriod; }
    bool notifyPending() const { return _c._notifyTimer && _c._notifyTimer->isActive(); }
    void notify() { _c._notify(); }
    // Any of the three update timers runs.
    bool updateTimersRunning() const {
        return (_c._updateFirstCheckTimer && _c._updateFirstCheckTimer->isActive()) ||
               (_c._updateCheckTimer && _c._updateCheckTimer->isActive()) ||
               (_c._autoApplyTimer && _c._autoApplyTimer->isActive());
    }
    std::optional<qint64> idleSince() const { return _c._idleSince; }

private:
    AppController &_c;
};

} // namespace vendrel
