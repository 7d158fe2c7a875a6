/*
 * Installs a Python module with process tools into the Serena package that uv keeps, and makes
 * Serena load it. The installation asks uv for its tool folder, finds the package and its Python
 * below it, and compares the module, the package initialiser and the ChatGPT context with their
 * wanted contents. If something differs, it writes the module, compiles it, adds the import line,
 * patches the context and asks Serena's own registry for the tool names. The former bytes are held
 * in memory from before the first of these writes, and a failure after that puts them back.
 */
#include "services/serena/serena_lifecycle_extension_service.h"

#include "core/embedded_assets.h"

#include "core/errors.h"
#include "core/process_runner.h"
#include "core/storage/atomic_file.h"
#include "services/serena/serena_config_patches.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace vendrel {

namespace {

constexpr std::chrono::seconds kToolDirTimeout(20);
// Applies to the compile run and the registry check separately, so one installation may spend this
// time twice.
constexpr std::chrono::seconds kPythonTimeout(30);
// What is kept of the folder `uv tool dir` prints.
constexpr qint64 kToolDirOutputLimit = 64 * 1024;

QString joinedToolNames() { return SerenaLifecycleExtensionService::toolNames().join(QStringLiteral(", ")); }

// Turns a missing file into an error that names it, for files the installation cannot do without;
// an existing but empty file is returned as it is.
QByteArray readRequired(const QString &path, const QString &what) {
    const std::optional<QByteArray> bytes = readFileIfExists(path);
    if (!bytes) {
        throw std::runtime_error(
            ("Cannot read " + what + " " + QDir::toNativeSeparators(path) + ": the file does not exist.")
                .toStdString());
    }
    return *bytes;
}

// Compiled copies of a module in __pycache__; they go with a module that is
// put back, so Python never runs byte code of a text that is gone.
void removeCompiledCopies(const QString &toolsDirectory, const QString &moduleName) {
    QDir cache(toolsDirectory + "/__pycache__");
    if (!cache.exists()) {
        return;
    }
    // Python puts its version tag between name and suffix, as in lifecycle_tools.cpython-312.pyc,
    // so the pattern covers the copies of several interpreters. The dot after the name keeps
    // modules with a longer name out.
    const QStringList copies = cache.entryList({moduleName + ".*.pyc"}, QDir::Files | QDir::Hidden);
    for (const QString &copy : copies) {
        QFile::remove(cache.filePath(copy));
    }
}

// The files the installation may change, as they were before it.
struct ExtensionFiles {
    QString toolsDirectory;
    QString modulePath;
    QString initialiserPath;
    QString contextPath;
    QByteArray initialiser;
    QByteArray context;
    // Empty means that there was no module before, which differs from an empty file: restore()
    // then removes the module instead of writing one.
    std::optional<QByteArray> module;
    // Decides just whether the initialiser's compiled copies go too; its text is written back in
    // either case.
    bool initialiserChanged = false;

    void restore() const {
        writeFileAtomically(initialiserPath, initialiser);
        writeFileAtomically(contextPath, context);
        if (!module) {
            // The module may not exist yet when its own first write was what failed, so its
            // absence is no error here.
            if (QFileInfo::exists(modulePath) && !QFile::remove(modulePath)) {
                throw std::runtime_error(
                    ("Cannot remove " + QDir::toNativeSeparators(modulePath) + ".").toStdString());
            }
        } else {
            writeFileAtomically(modulePath, *module);
        }
        removeCompiledCopies(toolsDirectory, QStringLiteral("lifecycle_tools"));
        if (initialiserChanged) {
            removeCompiledCopies(toolsDirectory, QStringLiteral("__init__"));
        }
    }
};

} // namespace

// A null clock is replaced by the system clock here, so the methods can pass _clock on without
// testing it.
SerenaLifecycleExtensionService::SerenaLifecycleExtensionService(ExecutableResolver resolver, QString assetPath,
                                                                 std::shared_ptr<Clock> clock)
    : _resolver(std::move(resolver)), _assetPath(std::move(assetPath)),
      _clock(clock ? std::move(clock) : Clock::system()) {}

QString SerenaLifecycleExtensionService::defaultAssetPath() {
    return embedded_assets::lifecycleToolsModule();
}

QStringList SerenaLifecycleExtensionService::toolNames() {
    return {QStringLiteral("process_start"), QStringLiteral("process_stop"), QStringLiteral("process_restart"),
            QStringLiteral("process_status"), QStringLiteral("process_logs")};
}

// The whole line, with its trailing comment, is also the sign that the initialiser has been
// changed already. If this text is altered, an initialiser holding the former line is no longer
// recognised and gets a second import.
QString SerenaLifecycleExtensionService::importLine() {
    return QStringLiteral("from .lifecycle_tools import *  # Vendrel lifecycle tools");
}

// Builds a one-line program that prints OK, or for example MISSING:process_logs when that name is
// not registered. Both cases end with exit code 0, so _verifyRegistry has to read the output as
// well.
QString SerenaLifecycleExtensionService::registryCheckProgram() {
    QStringList quoted;
    for (const QString &name : toolNames()) {
        quoted << "'" + name + "'";
    }
    return QStringLiteral("from serena.tools import ToolRegistry; names=set(ToolRegistry().get_tool_names()); "
                          "expected={") +
           quoted.join(u',') +
           QStringLiteral("}; missing=sorted(expected-names); "
                          "print(\"OK\" if not missing else \"MISSING:\"+\",\".join(missing))");
}

// CR counts as a line break, so CR LF output merely gives extra blank lines, which are skipped:
// "\r\n /opt/tools \r\n" yields "/opt/tools".
std::optional<QString> SerenaLifecycleExtensionService::_firstUsefulLine(const QString &text) {
    QString normalized = text;
    normalized.replace(u'\r', u'\n');
    for (const QString &line : normalized.split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) {
            return trimmed;
        }
    }
    return std::nullopt;
}

std::optional<QString> SerenaLifecycleExtensionService::_findToolPython(const QString &serenaEnvironment) {
#ifdef Q_OS_WIN
    const QStringList candidates{QStringLiteral("Scripts/python.exe"), QStringLiteral("python.exe")};
#else
    const QStringList candidates{QStringLiteral("bin/python"), QStringLiteral("bin/python3")};
#endif
    for (const QString &candidate : candidates) {
        const QString path = serenaEnvironment + "/" + candidate;
        if (QFileInfo(path).isFile()) {
            return path;
        }
    }
    return std::nullopt;
}

std::optional<QString> SerenaLifecycleExtensionService::_findSerenaToolsDirectory(const QString &serenaEnvironment) {
    const auto holdsToolsBase = [](const QString &folder) { return QFileInfo(folder + "/tools_base.py").isFile(); };
    const QString windowsLayout = serenaEnvironment + "/Lib/site-packages/serena/tools";
    if (holdsToolsBase(windowsLayout)) {
        return windowsLayout;
    }
    const QDir lib(serenaEnvironment + "/lib");
    const QStringList versions = lib.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString &version : versions) {
        const QString folder = lib.filePath(version) + "/site-packages/serena/tools";
        if (holdsToolsBase(folder)) {
            return folder;
        }
    }
    return std::nullopt;
}

// Finds syntax errors without importing the module, so a missing registration does not show here.
// The run also leaves a compiled copy in __pycache__, which is why restore() clears that folder of
// the module's copies.
QCoro::Task<void> SerenaLifecycleExtensionService::_compileExtension(QString toolPython, QString modulePath) {
    const QStringList arguments{QStringLiteral("-m"), QStringLiteral("py_compile"), modulePath};
    RunOptions options;
    options.clock = _clock;
    options.workingDirectory = QFileInfo(toolPython).absolutePath();
    const ProcessResult result = co_await runToCompletion(toolPython, arguments, kPythonTimeout, {}, options);
    if (!result.succeeded()) {
        throw StateError("Serena lifecycle extension failed Python syntax validation: " + result.standardError);
    }
}

// Answers false for anything that prevents a clear yes, including a time-out or a Python that
// cannot start. The caller then installs again or rolls back, depending on where it asked.
QCoro::Task<bool> SerenaLifecycleExtensionService::_verifyRegistry(QString toolPython) {
    try {
        const QStringList arguments{QStringLiteral("-c"), registryCheckProgram()};
        RunOptions options;
        options.clock = _clock;
        // Not the caller's folder: a `serena` folder there would shadow the
        // installed package.
        options.workingDirectory = QFileInfo(toolPython).absolutePath();
        options.onlyReads = true;
        const ProcessResult result = co_await runToCompletion(toolPython, arguments, kPythonTimeout, {}, options);
        // Looks at the end of the output, so lines that Serena prints while loading do no harm:
        // "loading\nOK\n" passes.
        co_return result.succeeded() && result.standardOutput.trimmed().endsWith(QLatin1String("OK"));
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> SerenaLifecycleExtensionService::_ensureWebDashboardDisabled(QString serenaExecutable) {
    co_await ensureSerenaWebDashboardDisabled(serenaExecutable, _clock);
}

// Each step needs the one before it: uv names its tool folder, the environment is the serena-agent
// folder below that, and the package and the Python are searched inside the environment. The first
// one not found raises a StateError saying which.
QCoro::Task<SerenaLifecycleExtensionService::ToolEnvironment>
SerenaLifecycleExtensionService::_locateToolEnvironment(QString uv) {
    const QStringList toolDirArguments{QStringLiteral("tool"), QStringLiteral("dir")};
    RunOptions runOptions;
    runOptions.clock = _clock;
    runOptions.outputLimit = kToolDirOutputLimit;
    runOptions.onlyReads = true;
    const ProcessResult toolDir = co_await runToCompletion(uv, toolDirArguments, kToolDirTimeout, {}, runOptions);
    if (!toolDir.succeeded()) {
        throw StateError("Unable to locate the uv tool directory: " + toolDir.standardError);
    }
    const std::optional<QString> toolDirectory = _firstUsefulLine(toolDir.standardOutput);
    if (!toolDirectory) {
        throw StateError(QStringLiteral("uv returned an empty tool directory."));
    }

    const QString environment = *toolDirectory + "/serena-agent";
    if (!QFileInfo(environment).isDir()) {
        throw StateError("The Serena uv environment was not found at " + QDir::toNativeSeparators(environment) +
                         ".");
    }
    const std::optional<QString> toolsDirectory = _findSerenaToolsDirectory(environment);
    if (!toolsDirectory) {
        throw StateError("Unable to locate Serena site-packages/serena/tools in " +
                         QDir::toNativeSeparators(environment) + ".");
    }
    const std::optional<QString> toolPython = _findToolPython(environment);
    if (!toolPython) {
        throw StateError(QStringLiteral("Unable to locate the Python runtime used by the Serena uv tool."));
    }
    co_return ToolEnvironment{environment, *toolsDirectory, *toolPython};
}

// An empty result means that uv, the environment, its tools folder and its Python were all found.
// Otherwise the error comes back as text instead of being raised, so the method can serve as a
// plain test.
QCoro::Task<std::optional<QString>> SerenaLifecycleExtensionService::toolEnvironmentProblem() {
    try {
        const std::optional<QString> uv = co_await _resolver.resolveUv();
        if (!uv) {
            co_return QStringLiteral("uv executable was not found.");
        }
        co_await _locateToolEnvironment(*uv);
        co_return std::nullopt;
    } catch (const std::exception &error) {
        co_return stripBadStatePrefix(errorText(error));
    }
}

// Gives no text when there is nothing to work on, and otherwise the message of ensureInstalled,
// whose errors pass through to the caller. The environment is located once for the test and again
// by the installation.
QCoro::Task<std::optional<QString>> SerenaLifecycleExtensionService::ensureInstalledIfSerenaPresent() {
    const std::optional<QString> serena = co_await _resolver.resolveSerena();
    if (!serena) {
        co_return std::nullopt;
    }
    // A Serena outside the uv tool environment (or without uv) has nothing
    // to repair: it is reported as not usable by the environment scan, and
    // installing Serena puts the tools in place.
    if (co_await toolEnvironmentProblem()) {
        co_return std::nullopt;
    }
    EnsureInstalledOptions options;
    // With matching files the comparison alone is enough, which saves starting Python. If
    // something has to be written, the registry is checked all the same.
    options.verifyUnchangedRegistry = false;
    co_return co_await ensureInstalled(options);
}

QCoro::Task<QString> SerenaLifecycleExtensionService::ensureInstalled(EnsureInstalledOptions options) {
    const std::optional<QString> serena = co_await _resolver.resolveSerena();
    if (!serena) {
        throw StateError(QStringLiteral("Serena executable was not found."));
    }
    const std::optional<QString> uv = co_await _resolver.resolveUv();
    if (!uv) {
        throw StateError(QStringLiteral("uv executable was not found."));
    }

    // This changes Serena's global configuration, which is not among the ExtensionFiles: the
    // dashboard stays off even when a later step fails.
    co_await _ensureWebDashboardDisabled(*serena);

    const ToolEnvironment located = co_await _locateToolEnvironment(*uv);
    const std::optional<QString> toolsDirectory = located.toolsDirectory;
    const std::optional<QString> toolPython = located.python;

    const QByteArray asset = readRequired(_assetPath, QStringLiteral("the lifecycle tools asset"));

    ExtensionFiles files;
    files.toolsDirectory = *toolsDirectory;
    files.modulePath = *toolsDirectory + "/lifecycle_tools.py";
    files.initialiserPath = *toolsDirectory + "/__init__.py";
    // From .../serena/tools this goes up to .../serena and then down to the context file of the
    // same package.
    files.contextPath = QFileInfo(*toolsDirectory).absolutePath() + "/resources/config/contexts/chatgpt.yml";
    if (!QFileInfo(files.initialiserPath).isFile()) {
        throw StateError(QStringLiteral("Serena tools __init__.py was not found."));
    }
    if (!QFileInfo(files.contextPath).isFile()) {
        throw StateError("Serena ChatGPT context was not found at " + QDir::toNativeSeparators(files.contextPath) +
                         ".");
    }

    // Everything is read, and the context patched in memory, before the first write. A context
    // without excluded_tools therefore raises here, while the three files are still as they were.
    files.initialiser = readRequired(files.initialiserPath, QStringLiteral("Serena's tools initialiser"));
    files.context = readRequired(files.contextPath, QStringLiteral("Serena's ChatGPT context"));
    const QString contextText = QString::fromUtf8(files.context);
    const QString patchedContext = patchChatGptContext(contextText);
    files.module = readFileIfExists(files.modulePath);

    const QString initialiserText = QString::fromUtf8(files.initialiser);
    const bool hasImportLine = initialiserText.contains(importLine());
    // The module is compared byte for byte with the asset, so an asset with new contents leads to
    // a new installation even though the import line is present.
    const bool upToDate = files.module && *files.module == asset && hasImportLine && patchedContext == contextText;
    if (upToDate) {
        bool registryHolds = true;
        if (options.verifyUnchangedRegistry) {
            registryHolds = co_await _verifyRegistry(*toolPython);
        }
        // When the files match but the registry lacks a tool, control falls through to the
        // installation below, which writes and compiles the module again.
        if (registryHolds) {
            co_return "Serena lifecycle tools already installed and ChatGPT tool budget configured: " +
                joinedToolNames() + ".";
        }
    }

    std::exception_ptr failure;
    try {
        // The module is written and compiled before the initialiser refers to it. An import of a
        // module with a syntax error would keep the whole serena.tools package from loading.
        writeFileAtomically(files.modulePath, asset);
        co_await _compileExtension(*toolPython, files.modulePath);
        if (!hasImportLine) {
            QByteArray initialiser = files.initialiser;
            // Without this line break the import would be glued to the last statement: "x = 1"
            // would become "x = 1from .lifecycle_tools ...".
            if (!initialiser.endsWith('\n')) {
                initialiser += '\n';
            }
            initialiser += importLine().toUtf8() + '\n';
            // Set before the write, so that a write that fails is also followed by the removal of
            // the initialiser's compiled copies.
            files.initialiserChanged = true;
            writeFileAtomically(files.initialiserPath, initialiser);
        }
        if (patchedContext != contextText) {
            writeFileAtomically(files.contextPath, patchedContext.toUtf8());
        }
        // Comes last because it starts a new Python that loads the changed initialiser and module
        // together; a false answer is turned into an error so that it takes the same way back as
        // the others.
        if (!co_await _verifyRegistry(*toolPython)) {
            throw StateError(QStringLiteral("Serena loaded, but one or more lifecycle tools were not registered."));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        files.restore(); // a failure here replaces the first one
        std::rethrow_exception(failure);
    }
    co_return "Serena lifecycle tools installed and ChatGPT tool budget configured: " + joinedToolNames() + ".";
}

} // namespace vendrel
