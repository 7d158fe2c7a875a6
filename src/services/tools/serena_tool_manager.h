#pragma once

#include "core/clock.h"
#include "services/tools/environment_setup_service.h"
#include "platform/process_inspector.h"
#include "services/tools/uv_tool_manager.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace vendrel {

// Whether uv's output names a broken tool environment (a package without
// its install record, an incomplete or invalid environment); ignores case.
bool serenaUvOutputShowsCorruption(const QString &text);

// Whether the command line of a Python or Serena process shows a Serena MCP
// server or a program of uv's Serena tool environment: it holds
// /uv/tools/serena-agent/ or "serena start-mcp-server" (any case, "\\" and
// "/" alike).
bool isSerenaRuntimeCommandLine(const QString &commandLine);

// The process names under which a Serena runtime may run: serena and the
// Python interpreters.
QStringList serenaRuntimeProcessNames();

// Installs, upgrades, repairs and removes Serena (the uv tool package
// "serena-agent") for EnvironmentSetupService. A broken environment is not
// upgraded in place: a clean one is staged beside it, and swapped in only
// while no Serena runtime is running, with the old one moved to a backup
// folder (never deleted) and put back when the new one fails its checks.
class SerenaToolManager {
public:
    // Installs Vendrel's lifecycle tools into the Serena environment; gives
    // its one-line message or raises.
    using LifecycleInstaller = std::function<QCoro::Task<QString>()>;

    SerenaToolManager(const EnvironmentSetupService &service, std::shared_ptr<Clock> clock,
                      LifecycleInstaller ensureLifecycle,
                      std::shared_ptr<const ProcessInspector> processes = ProcessInspector::system());

    // uv's output (or the repair's text), a line break and the lifecycle
    // tools' message.
    QCoro::Task<QString> installOrUpdateSerena();
    // Removes serena-agent with uv; each action is passed to onStep.
    QCoro::Task<QString> uninstallSerena(StepLog onStep);

    // Stages a clean environment with UV_TOOL_DIR/UV_TOOL_BIN_DIR, and when
    // no Serena runtime is active swaps it in with backup and rollback.
    QCoro::Task<QString> _recoverSerenaToolEnvironment(QString uv);
    // <first line of "uv tool dir">/serena-agent, or none.
    QCoro::Task<std::optional<QString>> _uvSerenaToolDirectory(QString uv);
    // True when any Serena runtime runs, and whenever that cannot be told.
    QCoro::Task<bool> _serenaRuntimesActive();
    // The resolved Serena answers "--version" with a Serena version.
    QCoro::Task<bool> _serenaExecutableHealthy();
    // A package of the environment lacks its RECORD file.
    QCoro::Task<bool> _serenaHasMissingRecords(QString uv);

    // The folders of the staged repair in the application data directory.
    QString stagedFolder() const;
    QString stagedToolsFolder() const { return stagedFolder() + "/tools"; }
    QString stagedBinFolder() const { return stagedFolder() + "/bin"; }
    QString stagedLauncher() const;
    // The site-packages folders of a tool environment that exist:
    // Lib/site-packages (Windows) or lib/python*/site-packages.
    static QStringList sitePackagesFolders(const QString &environment);
    // Whether Serena's "--version" output shows a Serena version.
    static bool matchesHealthPattern(const QString &standardOutput);

private:
    // base, else base-2, base-3, ...: the first name not taken yet.
    static QString unusedFolderName(const QString &base);
    static void renameFolder(const QString &from, const QString &to);
    QCoro::Task<QString> _ensureLifecycle();

    const EnvironmentSetupService &_service;
    std::shared_ptr<Clock> _clock;
    LifecycleInstaller _ensureLifecycleInstalled;
    std::shared_ptr<const ProcessInspector> _processes;
    UvToolManager _uv;
};

} // namespace vendrel
