#pragma once

#include "core/clock.h"
#include "services/processes/executable_resolver.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vendrel {

struct EnsureInstalledOptions {
    // Asks Serena's tool registry even when every file is already in place.
    bool verifyUnchangedRegistry = true;
};

// Installs Vendrel's process lifecycle tools into the uv tool environment
// that holds Serena: the module `lifecycle_tools.py` in Serena's tools
// package, one import line in the package's initialiser and the ChatGPT
// context's tool budget. Either all of it is in place afterwards, proven by
// compiling the module and asking Serena's registry with the environment's
// own Python, or every file it touched in the environment is put back.
class SerenaLifecycleExtensionService {
public:
    explicit SerenaLifecycleExtensionService(ExecutableResolver resolver, QString assetPath = defaultAssetPath(),
                                             std::shared_ptr<Clock> clock = nullptr);

    // The module embedded in the program (assets/serena/lifecycle_tools.py).
    static QString defaultAssetPath();
    // process_start, process_stop, process_restart, process_status, process_logs.
    static QStringList toolNames();
    // The line that makes Serena's tools package import the module.
    static QString importLine();
    // The one-line Python program that asks the registry for the five tools.
    static QString registryCheckProgram();

    // Installs or confirms the extension; one line for the user. Raises an
    // error whose message is one sentence for the user.
    QCoro::Task<QString> ensureInstalled(EnsureInstalledOptions options = {});
    // None when Serena is not found; else ensureInstalled without the
    // registry check of an unchanged installation.
    QCoro::Task<std::optional<QString>> ensureInstalledIfSerenaPresent();
    // Why the uv tool environment that holds Serena cannot be used (uv
    // missing, no serena-agent environment, no tools package or Python);
    // none when it can. The one judgement of whether Serena is usable for a
    // new project, shared by the environment scan and provisioning. Never
    // raises.
    QCoro::Task<std::optional<QString>> toolEnvironmentProblem();

    // The Python of the Serena tool environment, its `serena/tools` folder,
    // and the first line of a text that is not blank (CR counts as a line
    // break), trimmed; each none when not found.
    static std::optional<QString> _findToolPython(const QString &serenaEnvironment);
    // The serena-agent environment of uv's tool folder with its tools
    // package and Python; raises a StateError naming what is missing.
    struct ToolEnvironment {
        QString environment;
        QString toolsDirectory;
        QString python;
    };
    QCoro::Task<ToolEnvironment> _locateToolEnvironment(QString uv);
    static std::optional<QString> _findSerenaToolsDirectory(const QString &serenaEnvironment);
    static std::optional<QString> _firstUsefulLine(const QString &text);

    // `python -m py_compile <module>`, 30 s; raises when it does not compile.
    QCoro::Task<void> _compileExtension(QString toolPython, QString modulePath);
    // True only when the registry lists all five tools; never raises.
    QCoro::Task<bool> _verifyRegistry(QString toolPython);
    // Serena's global configuration with the web dashboard off.
    QCoro::Task<void> _ensureWebDashboardDisabled(QString serenaExecutable);

    const ExecutableResolver &resolver() const { return _resolver; }

private:
    ExecutableResolver _resolver;
    QString _assetPath;
    std::shared_ptr<Clock> _clock;
};

} // namespace vendrel
