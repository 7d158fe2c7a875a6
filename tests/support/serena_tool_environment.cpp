/*
 * Sets up a throwaway Serena installation in a temporary folder, with a real Python virtual
 * environment holding the fixture package and with fake launchers at the head of PATH. The
 * constructor has to work in order: the environment comes first, since its lib folder gives the
 * path for the package, and then the logging python wrapper and the launcher links. The remaining
 * methods give paths into this tree, restore the launchers, report logged python runs and capture
 * the files a test may change. Setup steps that fail throw.
 */
#include "support/serena_tool_environment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <stdexcept>

namespace vendrel::test {

namespace {

void writeScript(const QString &path, const QString &body) {
    // Removing the entry first matters when path is a symbolic link, as venv commonly makes for
    // bin/python: writing would otherwise go through to the link's target.
    QFile::remove(path);
    writeAll(path, ("#!/bin/sh\n" + body).toUtf8());
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        throw std::runtime_error(("Cannot make executable: " + path).toStdString());
    }
}

// Returns standard output and error merged, so the exception text can show what the command
// printed. It allows 10 seconds to start and 60 to finish.
QString run(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000) || !process.waitForFinished(60000) || process.exitCode() != 0) {
        throw std::runtime_error(("Command failed: " + program + " " + arguments.join(' ') + ": " +
                                  QString::fromLocal8Bit(process.readAll()))
                                     .toStdString());
    }
    return QString::fromLocal8Bit(process.readAll());
}

void copyTree(const QString &from, const QString &to) {
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Copied bytecode would show up in snapshot(), which lists the compiled files, as if a run
        // in this environment had made it.
        if (file.contains(QLatin1String("/__pycache__/"))) {
            continue;
        }
        // Keeps the layout below from: with from /a and to /b, /a/tools/x.py lands in
        // /b/tools/x.py. QFile::copy does not overwrite, so an existing target ends in the
        // exception.
        const QString target = to + "/" + QDir(from).relativeFilePath(file);
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (!QFile::copy(file, target)) {
            throw std::runtime_error(("Cannot copy " + file).toStdString());
        }
    }
}

} // namespace

SerenaToolEnvironment::SerenaToolEnvironment()
    : _toolDir("UV_TOOL_DIR", _dir.path() + "/uv-tools"), _serenaHome("SERENA_HOME", _dir.path() + "/serena-home"),
      _path("PATH", _dir.path() + "/bin:" + qEnvironmentVariable("PATH")) {
    if (!_dir.isValid()) {
        throw std::runtime_error("Cannot create a temporary folder.");
    }
    // The launcher folder leading PATH holds no python3, so this finds the machine's own
    // interpreter.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        throw std::runtime_error("python3 is not on PATH.");
    }
    QDir().mkpath(toolDirectory());
    run(python, {QStringLiteral("-m"), QStringLiteral("venv"), QStringLiteral("--without-pip"), environment()});

    // The folder name carries the interpreter's minor version, as in python3.12, so it is looked
    // up and not assumed.
    const QStringList versions = QDir(environment() + "/lib").entryList({QStringLiteral("python3*")}, QDir::Dirs);
    if (versions.isEmpty()) {
        throw std::runtime_error("The virtual environment has no lib/python3.* folder.");
    }
    _sitePackages = environment() + "/lib/" + versions.first() + "/site-packages";
    copyTree(sourceDirectory() + "/tests/fixtures/serena_standin/serena", _sitePackages + "/serena");

    // bin/python logs its runs and hands over to the environment's python3.
    writeScript(environment() + "/bin/python",
                "( IFS='|'; printf '%s\\n' \"$*\" ) >> '" + root() + "/python-runs.log'\n" + "exec '" +
                    environment() + "/bin/python3' \"$@\"\n");

    resetLaunchers();
}

QString SerenaToolEnvironment::toolDirectory() const { return _dir.path() + "/uv-tools"; }
QString SerenaToolEnvironment::environment() const { return toolDirectory() + "/serena-agent"; }
QString SerenaToolEnvironment::toolsDirectory() const { return _sitePackages + "/serena/tools"; }
QString SerenaToolEnvironment::initialiserPath() const { return toolsDirectory() + "/__init__.py"; }
QString SerenaToolEnvironment::modulePath() const { return toolsDirectory() + "/lifecycle_tools.py"; }
QString SerenaToolEnvironment::contextPath() const {
    return _sitePackages + "/serena/resources/config/contexts/chatgpt.yml";
}
QString SerenaToolEnvironment::serenaHome() const { return _dir.path() + "/serena-home"; }
QString SerenaToolEnvironment::globalConfigPath() const { return serenaHome() + "/serena_config.yml"; }
QString SerenaToolEnvironment::binDirectory() const { return _dir.path() + "/bin"; }

// Can be called again to put the links back after a test has replaced them. The old entry goes
// first because QFile::link fails on an existing name.
void SerenaToolEnvironment::resetLaunchers() {
    QDir().mkpath(binDirectory());
    for (const char *role : {"uv", "serena"}) {
        const QString link = binDirectory() + "/" + QLatin1String(role);
        QFile::remove(link);
        if (!QFile::link(fakesDirectory() + "/" + QLatin1String(role), link)) {
            throw std::runtime_error(("Cannot link the fake " + QString::fromLatin1(role)).toStdString());
        }
    }
}

// One entry per logged line, oldest first; a missing log means no runs since the start or the last
// clearPythonRuns().
QStringList SerenaToolEnvironment::pythonRuns() const {
    QFile log(root() + "/python-runs.log");
    if (!log.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

void SerenaToolEnvironment::clearPythonRuns() { QFile::remove(root() + "/python-runs.log"); }

// Two snapshots can be compared to see whether anything changed. A file that cannot be opened is
// recorded as <missing>, which keeps it apart from an empty one, and compiled files are recorded
// by name without their contents.
QMap<QString, QByteArray> SerenaToolEnvironment::snapshot() const {
    QMap<QString, QByteArray> files;
    for (const QString &path : {modulePath(), initialiserPath(), contextPath()}) {
        QFile file(path);
        files.insert(QFileInfo(path).fileName(),
                     file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArrayLiteral("<missing>"));
    }
    const QStringList compiled =
        QDir(toolsDirectory() + "/__pycache__").entryList({QStringLiteral("lifecycle_tools.*")}, QDir::Files);
    files.insert(QStringLiteral("compiled lifecycle_tools"), compiled.join(u',').toUtf8());
    return files;
}

// Calls python3 directly and not the python wrapper, so these runs do not appear in pythonRuns().
// A program that exits with an error throws.
QString SerenaToolEnvironment::runPython(const QString &program) const {
    return run(environment() + "/bin/python3", {QStringLiteral("-c"), program}).trimmed();
}

} // namespace vendrel::test
