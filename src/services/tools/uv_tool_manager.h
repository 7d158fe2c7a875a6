#pragma once

#include "core/clock.h"
#include "services/tools/environment_setup_service.h"
#include "platform/process_inspector.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vendrel {

// Running uv processes: process id and executable path, in listing order.
using UvProcessList = QList<QPair<qint64, QString>>;

// Passes one step's text to a removal's step log, when there is one.
void reportStep(const StepLog &onStep, const QString &text);

// Installs, updates and removes uv for EnvironmentSetupService, and answers
// the questions the Serena tool operations ask of uv. uv comes from its own
// release archive for this OS and CPU, checked against the SHA-256 digest
// the release publishes; no downloaded script is ever run. Removal touches
// only the folders uv's own installers use, and refuses while Serena still
// depends on uv. Holds no state between calls.
class UvToolManager {
public:
    // The inspector lists the processes that a removal must stop; tests
    // narrow it to their own.
    UvToolManager(const EnvironmentSetupService &service, std::shared_ptr<Clock> clock,
                  std::shared_ptr<const ProcessInspector> processes = ProcessInspector::system());

    // "Installed uv: <path>" when uv was missing; uv's own self-update text
    // when it updated itself; "uv installation/update completed: <path>"
    // when the release archive replaced it.
    QCoro::Task<QString> installOrUpdateUv();
    // Removes uv from the standalone installer folders after stopping the
    // uv processes that run from there; each action is passed to onStep.
    QCoro::Task<QString> uninstallUv(StepLog onStep);

    // WinGet first where it exists, then uv's release archive. Raises when
    // every way failed.
    QCoro::Task<void> _installUv();
    // Downloads the release archive, verifies it, extracts it here and
    // places uv and uvx in <home>/.local/bin; gives the paths written.
    QCoro::Task<QStringList> _installUvFromRelease();
    // true, false, or none when uv cannot tell ("tool list").
    QCoro::Task<std::optional<bool>> _uvToolPackageInstalled(QString uv);
    // Deletes a Serena launcher in a uv tool bin folder that no longer runs.
    QCoro::Task<bool> _removeStaleSerenaLauncherIfSafe(std::optional<QString> path, StepLog onStep = {});
    // Ends the managed uv processes; gives one step text per process ended
    // and raises when any survives.
    QCoro::Task<QStringList> _stopManagedUvProcesses(bool includeWinget);
    UvProcessList _findManagedUvProcesses(bool includeWinget) const;
    static bool _isManagedUvExecutablePath(const QString &path, bool includeWinget);
    // Deletes uv, uvx and uvw from <home>/.local/bin and <home>/.cargo/bin;
    // gives the paths deleted.
    QCoro::Task<QStringList> _removeOfficialUvInstallerBinaries();

    // WinGet, where the platform has it; none here.
    QCoro::Task<std::optional<QString>> _findWinget() const;
    // uv-<cpu>-unknown-linux-gnu.tar.gz (uv-<cpu>-pc-windows-msvc.zip on
    // Windows) for a CPU name as QSysInfo gives it; none for a CPU uv
    // publishes no build for.
    static std::optional<QString> uvReleaseAssetName(const QString &cpuArchitecture);
    // The release entry of that name with its published digest field; none
    // when the release has no such entry.
    static std::optional<TunnelClientAsset> selectUvAsset(const Json &assets, const QString &assetName);
    // Folders in which uv counts as managed: <home>/.local/bin and
    // <home>/.cargo/bin (none without a home folder).
    static QStringList officialUvInstallerFolders();

private:
    const EnvironmentSetupService &_service;
    std::shared_ptr<Clock> _clock;
    std::shared_ptr<const ProcessInspector> _processes;
};

} // namespace vendrel
