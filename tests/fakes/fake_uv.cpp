// The fake uv: --version, tool dir, tool list, tool install/upgrade/uninstall
// of serena-agent (a fake tool environment and a launcher) and self update.

#include "fake_context.h"
#include "fake_roles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

namespace fake {

namespace {

constexpr const char *kPackage = "serena-agent";
constexpr const char *kInitialVersion = "0.1.4";
const QString kPythonFolder = QStringLiteral("python3.13");

// An empty variable counts the same as an unset one. With UV_TOOL_DIR=/t the environment of
// serena-agent is /t/serena-agent. The variable is read at every call, so nothing is cached.
QString toolDirectory() {
    const QString dir = qEnvironmentVariable("UV_TOOL_DIR");
    return dir.isEmpty() ? QDir::homePath() + "/.local/share/uv/tools" : dir;
}

QString binDirectory() {
    const QString dir = qEnvironmentVariable("UV_TOOL_BIN_DIR");
    return dir.isEmpty() ? QDir::homePath() + "/.local/bin" : dir;
}

QString environmentPath(const QString &package) { return toolDirectory() + "/" + package; }

// Where a launcher keeps the path of the environment it belongs to, so that
// it fails like a real uv launcher once that environment is incomplete.
QString environmentNote(const QString &launcher) { return launcher + ".fake-environment"; }

// Visits files only, so a folder without files leaves no trace in the copy. The path below from is
// kept: with from=/p, the file /p/tools/a.py lands at to/tools/a.py. QFile::copy does not
// overwrite, which is why writeEnvironment clears the old environment before it calls this.
void copyTree(const QString &from, const QString &to) {
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Python's bytecode cache, which the interpreter makes again from the sources when it
        // needs it.
        if (file.contains(QStringLiteral("/__pycache__/"))) {
            continue;
        }
        const QString target = to + "/" + QDir(from).relativeFilePath(file);
        // QFile::copy does not create missing parent folders.
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::copy(file, target);
    }
}

// A real Python virtual environment at env (python3 -m venv, no pip); gives
// its site-packages folder, or "" when it could not be made.
QString makeVirtualEnvironment(const QString &env) {
    QProcess python;
    python.setProcessChannelMode(QProcess::MergedChannels);
    QString interpreter = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // PATH may hold no python3 in a test's environment, so the system's usual place is tried next.
    if (interpreter.isEmpty()) {
        interpreter = QStringLiteral("/usr/bin/python3");
    }
    python.start(interpreter, {QStringLiteral("-m"), QStringLiteral("venv"),
                                              QStringLiteral("--without-pip"), env});
    // waitForFinished also gives false when the process could not start, so a missing interpreter
    // ends here too and the caller gets "".
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        return {};
    }
    // The venv module names this folder after the interpreter's own version, so it is looked up:
    // lib/python3.12 gives env/lib/python3.12/site-packages.
    const QStringList versions = QDir(env + "/lib").entryList({QStringLiteral("python3*")}, QDir::Dirs);
    return versions.isEmpty() ? QString() : env + "/lib/" + versions.first() + "/site-packages";
}
QString receiptPath(const QString &package) { return environmentPath(package) + "/uv-receipt.json"; }

// Text that is not a JSON object gives an empty object, so a lookup of "version" then yields the
// default its caller passes.
QJsonObject receipt(const QString &package) {
    return QJsonDocument::fromJson(readText(receiptPath(package)).toUtf8()).object();
}

// The receipt alone decides. An environment written with "incomplete" therefore still counts as
// installed, and a folder without a receipt does not.
bool installed(const QString &package) { return QFileInfo::exists(receiptPath(package)); }

// Raises the third part as a number, not as a digit: 0.1.4 gives 0.1.5 and 0.1.9 gives 0.1.10. A
// version that does not have exactly three parts comes back unchanged.
QString nextVersion(const QString &version) {
    QStringList parts = version.split('.');
    if (parts.size() == 3) {
        parts[2] = QString::number(parts[2].toInt() + 1);
    }
    return parts.join('.');
}

// The layout of a uv tool environment of Serena on this system: its Python,
// the serena package with its tools package and ChatGPT context, and the
// dist-info folder with its RECORD.
void writeEnvironment(FakeContext &context, const QJsonObject &script, const QString &version) {
    const QString env = environmentPath(kPackage);
    // The dist-info folder carries the version in its name, so without this an upgrade would leave
    // the old one beside the new one. It also deletes the receipt, so callers must read the old
    // version before they come here.
    QDir(env).removeRecursively();
    const QString package = qEnvironmentVariable("VENDREL_FAKE_SERENA_PACKAGE");
    QString site;
    if (!package.isEmpty()) {
        // A real environment whose Python imports the given serena package.
        site = makeVirtualEnvironment(env);
        // With "incomplete" the virtual environment is still made, only without the package. As
        // site is set, the hand-made layout below is skipped.
        if (!site.isEmpty() && !script.value("incomplete").toBool(false)) {
            copyTree(package, site + "/serena");
        }
    }
    // Reached when no package was given and also when the virtual environment could not be made: a
    // layout of plain files then stands in for it.
    if (site.isEmpty()) {
        site = env + "/lib/" + kPythonFolder + "/site-packages";
        QDir().mkpath(env + "/bin");
        writeText(env + "/pyvenv.cfg", QStringLiteral("home = /usr/bin\ninclude-system-site-packages = false\n"));
        if (QFileInfo::exists(QStringLiteral("/usr/bin/python3"))) {
            // On Unix this is a symbolic link to the system's interpreter, not a copy.
            QFile::link(QStringLiteral("/usr/bin/python3"), env + "/bin/python");
        }
        // "incomplete": the serena package is left out, as in a broken
        // environment, and the launcher no longer runs.
        if (!script.value("incomplete").toBool(false)) {
            writeText(site + "/serena/__init__.py", "__version__ = \"" + version + "\"\n");
            writeText(site + "/serena/tools/__init__.py", QStringLiteral("from .tools_base import *\n"));
            writeText(site + "/serena/tools/tools_base.py", QStringLiteral("class Tool:\n    pass\n"));
            writeText(site + "/serena/resources/config/contexts/chatgpt.yml",
                      QStringLiteral("description: ChatGPT context\nprompt: |\n  You are a coding assistant.\n"
                                     "excluded_tools: []\n"));
        }
    }
    // Written for both kinds of environment, also for an incomplete one. The folder name has an
    // underscore where the package name has a hyphen: serena_agent-0.1.4.dist-info.
    const QString distInfo = site + "/serena_agent-" + version + ".dist-info";
    writeText(distInfo + "/METADATA", "Name: serena-agent\nVersion: " + version + "\n");
    if (!script.value("omitRecord").toBool(false)) {
        writeText(distInfo + "/RECORD", QStringLiteral("serena/__init__.py,,\n"));
    }
    // From here on installed() answers true, and a later upgrade or forced install takes its old
    // version from this file.
    writeText(receiptPath(kPackage),
              QString::fromUtf8(QJsonDocument(QJsonObject{{"name", kPackage}, {"version", version}}).toJson()));

    // The launcher is a real copy of the fake Serena executable.
    const QString launcher = binDirectory() + "/serena";
    QDir().mkpath(binDirectory());
    // QFile::copy refuses an existing target, so the launcher of an earlier install has to go
    // first.
    QFile::remove(launcher);
    const QString source = qEnvironmentVariableIsSet("VENDREL_FAKE_SERENA") ? qEnvironmentVariable("VENDREL_FAKE_SERENA")
                                                                            : context.executableDirectory() + "/serena";
    QFile::copy(source, launcher);
    // The owner's execute bit is added whatever the source has, so the launcher can be started.
    QFile::setPermissions(launcher, QFile::permissions(source) | QFileDevice::ExeUser);
    writeText(environmentNote(launcher), env + "\n");
}

FakeContext::Outcome toolInstall(FakeContext &context, const QJsonObject &script, const QString &package) {
    if (package != kPackage) {
        return {2, {}, "error: no fake package " + package + "\n"};
    }
    const bool force = context.hasFlag(QStringLiteral("--force")) || context.hasFlag(QStringLiteral("--reinstall"));
    if (installed(package) && !force) {
        return {0, {}, "`serena-agent` is already installed\n"};
    }
    // The script's version wins. Otherwise a forced install over an existing one keeps the
    // receipt's version, and a first install gets 0.1.4. This has to come before writeEnvironment,
    // which deletes the receipt.
    const QString version = script.value("version").toString(
        installed(package) ? receipt(package).value("version").toString(kInitialVersion) : kInitialVersion);
    writeEnvironment(context, script, version);
    return {0, "Installed 1 executable: serena\n", "Resolved 1 package\nInstalled serena-agent v" + version + "\n"};
}

FakeContext::Outcome toolUpgrade(FakeContext &context, const QJsonObject &script, const QString &package) {
    if (!installed(package)) {
        return {2, {}, "error: `" + package + "` is not installed\n"};
    }
    // Read before writeEnvironment replaces the receipt. Without a version in the script, 0.1.4 is
    // followed by 0.1.5 and the message reads "Updated serena-agent v0.1.4 -> v0.1.5".
    const QString old = receipt(package).value("version").toString(kInitialVersion);
    const QString version = script.value("version").toString(nextVersion(old));
    writeEnvironment(context, script, version);
    return {0, "Updated " + package + " v" + old + " -> v" + version + "\n", {}};
}

FakeContext::Outcome toolUninstall(const QJsonObject &script, const QString &package) {
    if (!installed(package)) {
        return {2, {}, "error: `" + package + "` is not installed\n"};
    }
    QDir(environmentPath(package)).removeRecursively();
    // "keepLauncher": the launcher stays behind, pointing at nothing.
    if (!script.value("keepLauncher").toBool(false)) {
        QFile::remove(binDirectory() + "/serena");
        QFile::remove(environmentNote(binDirectory() + "/serena"));
    }
    return {0, "Uninstalled 1 executable: serena\n", {}};
}

FakeContext::Outcome toolList() {
    QString text;
    QDir dir(toolDirectory());
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!installed(name)) {
            continue;
        }
        text += name + " v" + receipt(name).value("version").toString() + "\n- serena\n";
    }
    if (text.isEmpty()) {
        return {0, {}, QStringLiteral("No tools installed\n")};
    }
    return {0, text, {}};
}

} // namespace

// Picks the script by command, such as "self-update" or "tool-install", and hands runOneShot the
// default answer as a function. Installs and removals thus touch the disk only when that function
// is called. args.value gives an empty string past the end, so short command lines need no length
// check.
int runUv(FakeContext &context) {
    const QStringList &args = context.arguments();
    const QString first = args.value(0);
    if (first == "--version") {
        return context.runOneShot(context.loadScript(QStringLiteral("version")), [] {
            return FakeContext::Outcome{0, QStringLiteral("uv 0.9.5 (fake 2025-10-01)\n"), {}};
        });
    }
    if (first == "self" && args.value(1) == "update") {
        return context.runOneShot(context.loadScript(QStringLiteral("self-update")), [] {
            return FakeContext::Outcome{0, QStringLiteral("success: You're on the latest version of uv (v0.9.5)\n"), {}};
        });
    }
    if (first == "tool") {
        const QString sub = args.value(1);
        // The package is taken to be the last argument, so flags belong before it, as in "tool
        // install --force serena-agent".
        const QString package = args.isEmpty() ? QString() : args.last();
        if (sub == "dir") {
            return context.runOneShot(context.loadScript(QStringLiteral("tool-dir")),
                                      [] { return FakeContext::Outcome{0, toolDirectory() + "\n", {}}; });
        }
        if (sub == "list") {
            return context.runOneShot(context.loadScript(QStringLiteral("tool-list")), [] { return toolList(); });
        }
        if (sub == "install" || sub == "upgrade" || sub == "uninstall") {
            const QJsonObject script = context.loadScript("tool-" + sub);
            // Captures sub, script and package by reference, so it has to run before this block is
            // left.
            return context.runOneShot(script, [&]() -> FakeContext::Outcome {
                if (sub == "install") {
                    return toolInstall(context, script, package);
                }
                if (sub == "upgrade") {
                    return toolUpgrade(context, script, package);
                }
                return toolUninstall(script, package);
            });
        }
    }
    // A "tool" command with any other second word ends here as well.
    return unknownCommand(context);
}

} // namespace fake
