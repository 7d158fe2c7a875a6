// Application updates: the checks, the download, the apply and their timers.

#include "controllers/app_controller.h"

#include "core/background_task.h"
#include "core/errors.h"
#include "services/updates/velopack_update_service.h"

#include <QCoreApplication>

namespace vendrel {

namespace {

const QString kFeedNotConfigured = QStringLiteral("Update feed is not configured.");
const QString kLibraryNotBundled = QStringLiteral("Velopack native library is not bundled in this build.");
const QString kPrepareRefused = QStringLiteral("Velopack could not prepare the downloaded update.");
const QString kReadyTitle = QStringLiteral("Vendrel update ready");

// An error text of spaces counts as no error, so the callers go on to read the other result
// fields.
bool isBlank(const std::optional<QString> &text) { return !text || text->trimmed().isEmpty(); }

} // namespace

// Made on first use and then kept, so the feed and the library path are read once. An explicit
// feed address takes precedence over the configured one, and trimming turns a feed of spaces into
// an empty one, which the callers treat as not configured.
std::shared_ptr<VelopackUpdateService> AppController::_updateService() {
    if (!_updates) {
        const QString feed = (_updateFeedUrl ? *_updateFeedUrl : VelopackUpdateService::configuredFeedUrl()).trimmed();
        _updates = _updateLibraryPath ? std::make_shared<VelopackUpdateService>(feed, *_updateLibraryPath)
                                      : std::make_shared<VelopackUpdateService>(feed);
    }
    return _updates;
}

void AppController::_setUpdateStatus(UpdateStatus status) {
    _updateStatus = std::move(status);
    _notify();
}

// ------------------------------------------------------------ commands

QCoro::Task<void> AppController::checkForUpdates(bool autoDownload) {
    auto life = _life;
    const std::shared_ptr<VelopackUpdateService> updates = _updateService();
    const QString feed = updates->feedUrl();
    // Remembered now because the checking status is about to replace the ready one. Without it, a
    // failed check would lose an update that is already downloaded.
    std::optional<QString> readyVersion;
    if (_updateStatus.phase() == UpdatePhase::ready && _updateStatus.version()) {
        readyVersion = _updateStatus.version()->trimmed();
    }
    const UpdatePhase phase = _updateStatus.phase();
    // A check during one of these phases would overwrite its status, so the call is dropped.
    if (phase == UpdatePhase::checking || phase == UpdatePhase::downloading || phase == UpdatePhase::applying) {
        co_return;
    }
    if (feed.isEmpty()) {
        _setUpdateStatus(UpdateStatus(UpdatePhase::disabled, feed, std::nullopt, kFeedNotConfigured));
        co_return;
    }
    // A build without the updater library updates through its package: a
    // normal state, not a fault.
    if (!updates->libraryAvailable()) {
        _setUpdateStatus(UpdateStatus(UpdatePhase::disabled, feed, std::nullopt, kLibraryNotBundled));
        co_return;
    }
    _setUpdateStatus(UpdateStatus(UpdatePhase::checking, feed, std::nullopt, QStringLiteral("Checking for updates...")));
    const VelopackCheckResult result = co_await updates->checkForUpdates();
    if (!_proceeds(*life)) {
        co_return;
    }
    if (!isBlank(result.error)) {
        // With an update ready, the error is passed over and the code falls through to restore the
        // ready status below.
        if (!readyVersion) {
            _setUpdateStatus(UpdateStatus(UpdatePhase::error, feed, std::nullopt, *result.error));
            co_return;
        }
    } else if (result.available) {
        const QString found = result.version.value_or(QString()).trimmed();
        // With 1.4.0 ready, finding 1.5.0 replaces it as available. Finding 1.4.0 again, or no
        // version text, falls through and 1.4.0 stays ready.
        if (!readyVersion || (!found.isEmpty() && found != *readyVersion)) {
            const QString message =
                (QStringLiteral("Update ") + result.version.value_or(QString()) + QStringLiteral(" is available."))
                    .trimmed();
            _setUpdateStatus(UpdateStatus(UpdatePhase::available, feed, result.version, message));
            if (autoDownload) {
                co_await downloadUpdate();
            }
            co_return;
        }
    } else if (!readyVersion) {
        _setUpdateStatus(UpdateStatus(UpdatePhase::upToDate, feed, std::nullopt, QStringLiteral("You are up to date.")));
        co_return;
    }
    // An update that was downloaded before stays ready.
    _setUpdateStatus(UpdateStatus(UpdatePhase::ready, feed, readyVersion,
                                  QStringLiteral("Update ") + *readyVersion + QStringLiteral(" is ready to install.")));
    // An auto-apply pass during the check saw a phase other than ready and reset the idle time, so
    // this call may just start a new count.
    if (autoDownload) {
        co_await _tryAutoApplyReadyUpdate();
    }
}

QCoro::Task<void> AppController::downloadUpdate() {
    auto life = _life;
    const std::shared_ptr<VelopackUpdateService> updates = _updateService();
    const QString feed = updates->feedUrl();
    const UpdatePhase phase = _updateStatus.phase();
    // Nothing to download without the updater (its card says how this
    // build is updated instead).
    if (feed.isEmpty() || phase == UpdatePhase::disabled || phase == UpdatePhase::downloading ||
        phase == UpdatePhase::applying) {
        co_return;
    }
    // The version shown so far; it stands in when the download result names none.
    const std::optional<QString> present = _updateStatus.version();
    _setUpdateStatus(UpdateStatus(
        UpdatePhase::downloading, feed, present,
        (QStringLiteral("Downloading update ") + present.value_or(QString()) + QStringLiteral(" in background..."))
            .trimmed()));
    const VelopackCheckResult result = co_await updates->downloadAvailableUpdate();
    if (!_proceeds(*life)) {
        co_return;
    }
    const std::optional<QString> version = result.version ? result.version : present;
    if (!isBlank(result.error)) {
        _setUpdateStatus(UpdateStatus(UpdatePhase::error, feed, version, *result.error));
        co_return;
    }
    // Neither an error nor an update: the one offered earlier is no longer there, so the status
    // returns to up to date.
    if (!result.available) {
        _setUpdateStatus(UpdateStatus(UpdatePhase::upToDate, feed, std::nullopt, QStringLiteral("You are up to date.")));
        co_return;
    }
    _updateStatus = UpdateStatus(UpdatePhase::ready, feed, version,
                                 (QStringLiteral("Update ") + version.value_or(QString()) +
                                  QStringLiteral(" is ready and will install automatically when idle."))
                                     .trimmed());
    // The idle time counts from the finished download; quiet time before it does not bring the
    // restart closer.
    _idleSince.reset();
    // Null without a desktop; the notification is then skipped and the rest goes on.
    if (DesktopNotifier *notifier = _desktop ? _desktop->notifications() : nullptr) {
        const QString body =
            updateApplyBlocked()
                ? QStringLiteral("The update is downloaded and will install automatically after active work becomes "
                                 "idle.")
                : QStringLiteral("The update is downloaded and will install automatically after a short idle period.");
        try {
            co_await notifier->show(body, NotificationKind::update, kReadyTitle);
        } catch (...) {
            // The update is ready all the same; the panel shows it.
        }
        if (!_proceeds(*life)) {
            co_return;
        }
    }
    _notify();
    co_await _tryAutoApplyReadyUpdate();
}

// Applies on request. Only AI activity holds it back, with the reason as status text; the stricter
// _autoUpdateApplyBlocked is for the automatic route.
QCoro::Task<void> AppController::applyReadyUpdate() {
    auto life = _life;
    if (_updateStatus.phase() != UpdatePhase::ready) {
        co_return;
    }
    if (updateApplyBlocked()) {
        _statusMessage = updateApplyBlockReason();
        _notify();
        co_return;
    }
    const std::shared_ptr<VelopackUpdateService> updates = _updateService();
    // Leaving the ready phase before the first suspension also keeps a second call from starting
    // another apply.
    _setUpdateStatus(_updateStatus.copyWith(UpdatePhase::applying, QStringLiteral("Restarting Vendrel to apply the update...")));
    std::optional<QString> failure;
    try {
        const bool prepared = co_await updates->prepareApplyAndRestart();
        // The library worked on its own thread: a quit begun meanwhile ends
        // the program by itself, and the update is applied after it.
        if (!_proceeds(*life)) {
            co_return;
        }
        if (!prepared) {
            // Thrown so that a refusal takes the same path as an error from the library and ends
            // in the error phase.
            throw StateError(kPrepareRefused);
        }
        // The library applies the update once this process has ended, and
        // starts the program again.
        if (_desktop) {
            co_await _desktop->exitApplication();
        } else {
            QCoreApplication::quit();
        }
    } catch (const std::exception &error) {
        failure = stripBadStatePrefix(errorText(error));
    } catch (...) {
        failure = kPrepareRefused;
    }
    // Also the normal end: a successful exit request leaves the status at applying.
    if (!failure || !life->alive) {
        co_return;
    }
    _setUpdateStatus(_updateStatus.copyWith(UpdatePhase::error, *failure));
}

bool AppController::updateApplyBlocked() const {
    // Without a snapshot no AI activity is known, and the update is not held back.
    if (!_snapshot) {
        return false;
    }
    for (const TunnelProfile &profile : _snapshot->profiles()) {
        if (profile.isAiActive()) {
            return true;
        }
    }
    return false;
}

QString AppController::updateApplyBlockReason() const {
    return updateApplyBlocked() ? QStringLiteral("AI is active on at least one tunnel. Restart & Update will be "
                                                 "available when AI activity becomes idle.")
                                : QString();
}

// ------------------------------------------------------------ automation

void AppController::_initializeUpdateAvailabilityState() {
    // Tests the feed before the library, as checkForUpdates does, so both give the same reason. If
    // both are present the status is left alone.
    const std::shared_ptr<VelopackUpdateService> updates = _updateService();
    if (updates->feedUrl().isEmpty()) {
        _setUpdateStatus(UpdateStatus(UpdatePhase::disabled, QString(), std::nullopt, kFeedNotConfigured));
    } else if (!updates->libraryAvailable()) {
        _setUpdateStatus(UpdateStatus(UpdatePhase::disabled, updates->feedUrl(), std::nullopt, kLibraryNotBundled));
    }
}

void AppController::_startUpdateAutomation() {
    // The old timers go first, so a repeated call does not leave two sets running, and a call
    // while inactive simply stops them.
    _updateFirstCheckTimer.reset();
    _updateCheckTimer.reset();
    _autoApplyTimer.reset();
    _idleSince.reset();
    if (!_life->active) {
        return;
    }
    const std::shared_ptr<VelopackUpdateService> updates = _updateService();
    if (updates->feedUrl().isEmpty() || !updates->libraryAvailable()) {
        return;
    }
    auto life = _life;
    // Holds life as well as this and asks it first, because a timer may fire when the controller
    // is gone or no longer active.
    const auto check = [this, life] {
        if (life->alive && life->active) {
            fireAndForget(checkForUpdates(true), QStringLiteral("update check"));
        }
    };
    _updateFirstCheckTimer = ClockTimer::singleShot(_clock, kFirstUpdateCheckDelay, check, QStringLiteral("first update check"));
    _updateCheckTimer = ClockTimer::periodic(_clock, kUpdateCheckPeriod, check, QStringLiteral("update check"));
    // Polls because idleness has no event of its own: each tick either resets the count, starts it
    // or finds it long enough.
    _autoApplyTimer = ClockTimer::periodic(
        _clock, kAutoApplyTestPeriod,
        [this, life] {
            if (life->alive && life->active) {
                fireAndForget(_tryAutoApplyReadyUpdate(), QStringLiteral("automatic update apply"));
            }
        },
        QStringLiteral("automatic update apply"));
}

bool AppController::_autoUpdateApplyBlocked() const {
    if (updateApplyBlocked() || busy() || !_busyProfileKeyCounts.isEmpty()) {
        return true;
    }
    for (const ProjectRuntime &runtime : _runtimes) {
        for (const ManagedProcessState state : {runtime.serenaState(), runtime.tunnelState()}) {
            // Only processes on their way up block. A runtime that is running steadily does not,
            // so the update can apply with tunnels open.
            if (state == ManagedProcessState::starting || state == ManagedProcessState::restarting) {
                return true;
            }
        }
    }
    return false;
}

QCoro::Task<void> AppController::_tryAutoApplyReadyUpdate() {
    auto life = _life;
    // Any interruption clears the count, so the idle period has to be unbroken as far as the
    // passes can see.
    if (!life->active || _updateStatus.phase() != UpdatePhase::ready || _autoUpdateApplyBlocked()) {
        _idleSince.reset();
        co_return;
    }
    const qint64 now = _clock->monotonicMs();
    // The first quiet pass only notes the time. If that was 100000, the update goes ahead at the
    // first pass from 100000 + kAutoApplyIdleMs on; equality is enough. The monotonic clock keeps
    // changes of the system time out of it.
    if (!_idleSince) {
        _idleSince = now;
        co_return;
    }
    if (now - *_idleSince < kAutoApplyIdleMs || _autoApplyInProgress) {
        co_return;
    }
    bool refreshed = false;
    try {
        // The decision to restart should rest on the present state and not on an old snapshot. If
        // the refresh fails, the wait starts over.
        co_await refreshRuntime(false);
        refreshed = true;
    } catch (...) {
    }
    if (!life->alive) {
        co_return;
    }
    if (!refreshed || !life->active) {
        _idleSince.reset();
        co_return;
    }
    // Asked again because the refresh may have brought new AI activity, and the phase may have
    // changed while it was suspended.
    if (_updateStatus.phase() != UpdatePhase::ready || _autoUpdateApplyBlocked()) {
        _idleSince.reset();
        co_return;
    }
    // Makes other passes return early while the apply is suspended; cleared afterwards on success
    // and failure alike, if the controller still exists.
    _autoApplyInProgress = true;
    try {
        co_await applyReadyUpdate();
    } catch (...) {
    }
    if (life->alive) {
        _autoApplyInProgress = false;
    }
}

} // namespace vendrel
