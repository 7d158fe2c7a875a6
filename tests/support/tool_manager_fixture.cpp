/*
 * Prepares fake uv and serena executables, a fake uv release and a scripted lifecycle answer for
 * tests of the tool managers. A test places or publishes what it needs, runs uv or a manager
 * against it, then compares files, recorded calls and reported steps. Commands run here block the
 * caller until they end, and setup that fails raises an exception.
 */
#include "support/tool_manager_fixture.h"

#include "core/errors.h"
#include "support/archive_builder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>

#include <stdexcept>

namespace vendrel::test {

namespace {

// The step is taken by value, so the coroutine shares ownership of it while suspended. The call is
// counted before a failure is raised, so failed calls count too.
QCoro::Task<QString> answerLifecycle(std::shared_ptr<LifecycleStep> step) {
    ++step->calls;
    if (!step->failure.isEmpty()) {
        throw StateError(step->failure);
    }
    co_return QString(step->message); // a copy: co_return would move from it
}

} // namespace

// UV_TOOL_DIR is unset for the life of the fixture, so a value from the machine that runs the
// tests cannot redirect the uv commands started here.
ToolManagerFixture::ToolManagerFixture()
    : fakeSerena("VENDREL_FAKE_SERENA", FakePeers::executable(QStringLiteral("serena"))),
      uvToolDir(ScopedEnvironment::unset("UV_TOOL_DIR")),
      processes(std::make_shared<ScopedProcessInspector>(fakes.controlDirectory())), service(makeService()) {}

QString ToolManagerFixture::placeUv() const {
    const QString path = homeLocalBin() + "/uv";
    placeFake(QStringLiteral("uv"), path);
    return path;
}

// Gives an empty string when the manager has no asset name for this CPU architecture.
QString ToolManagerFixture::uvReleaseAssetName() {
    return UvToolManager::uvReleaseAssetName(QSysInfo::currentCpuArchitecture()).value_or(QString());
}

// The added line makes these bytes differ from the plain fake, so a test can tell a uv taken from
// the release from the fake itself.
QByteArray ToolManagerFixture::releaseUv() {
    return readAll(FakePeers::executable(QStringLiteral("uv"))) + "\n#release-0.9.7\n";
}

void ToolManagerFixture::publishUvRelease(ReleaseDigest digest) {
    const QString name = uvReleaseAssetName();
    // The archive keeps its files in a folder named after the asset:
    // "uv-x86_64-unknown-linux-gnu.tar.gz" gives "uv-x86_64-unknown-linux-gnu/uv".
    const QString folder = name.chopped(7); // without ".tar.gz"
    FakeRelease release;
    release.repository = QStringLiteral("astral-sh/uv");
    release.tag = QStringLiteral("0.9.7");
    release.assetName = name;
    release.archive = buildArchive(ArchiveFormat::tarGz, {ArchiveEntry::directory(folder),
                                                          ArchiveEntry::file(folder + "/uv", releaseUv()),
                                                          ArchiveEntry::file(folder + "/uvx", releaseUv())});
    release.digest = digest;
    release.otherAsset = QStringLiteral("uv-x86_64-pc-windows-msvc.zip");
    publishRelease(server, release);
}

// The launcher can be started but exits with 1 and writes only to standard error, so
// launcherHealthy answers false for it.
QString ToolManagerFixture::placeBrokenLauncher(const QString &folder) {
    const QString path = folder + "/serena";
    QDir().mkpath(folder);
    writeScript(path, "echo \"ModuleNotFoundError: No module named 'serena'\" >&2\nexit 1");
    return path;
}

// Needs a uv in the local bin folder first, as placeUv puts there. A uv that cannot start or runs
// past 30 s raises the same error as a non-zero exit code.
void ToolManagerFixture::runUv(const QStringList &arguments) const {
    QProcess process;
    process.start(homeLocalBin() + "/uv", arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        throw std::runtime_error(("uv " + arguments.join(' ') + " failed: " +
                                  QString::fromLocal8Bit(process.readAllStandardError()))
                                     .toStdString());
    }
}

void ToolManagerFixture::installSerenaTool(const Json &script) {
    fakes.script(QStringLiteral("uv"), QStringLiteral("tool-install"), script);
    runUv({QStringLiteral("tool"), QStringLiteral("install"), QStringLiteral("serena-agent")});
    // The script is meant for this one install; the empty object keeps it from shaping the
    // installs a test runs later.
    fakes.script(QStringLiteral("uv"), QStringLiteral("tool-install"), Json::object());
}

// Two equal snapshots mean the same relative file paths with the same contents. Empty folders
// leave no trace, and linked folders are not entered.
QMap<QString, QByteArray> ToolManagerFixture::snapshot(const QString &folder) {
    QMap<QString, QByteArray> files;
    // System also lists links whose target is gone. Links are recorded by target below, so such a
    // link is never opened, which would raise an error.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QFileInfo info(file);
        files.insert(QDir(folder).relativeFilePath(file),
                     info.isSymLink() ? ("-> " + info.symLinkTarget()).toUtf8() : readAll(file));
    }
    return files;
}

QStringList ToolManagerFixture::dataFolders(const QString &prefix) const {
    // The prefix becomes a wildcard pattern. Hidden folders are left out, and a data root that
    // does not exist gives an empty list.
    return QDir(dataRoot()).entryList({prefix + "*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

QList<FakeCall> ToolManagerFixture::uvCallsSinceMark() const {
    // With 5 recorded calls and a mark of 3, this gives the last 2.
    return fakes.calls(QStringLiteral("uv")).mid(_mark);
}

bool ToolManagerFixture::launcherHealthy(const QString &path) {
    QProcess process;
    process.start(path, {QStringLiteral("--version")});
    // Exit code 0 is not enough: the output must also match the pattern the manager itself uses.
    return process.waitForFinished(30000) && process.exitCode() == 0 &&
           SerenaToolManager::matchesHealthPattern(QString::fromLocal8Bit(process.readAllStandardOutput()));
}

RemovalReport ToolManagerFixture::runRemoval(const std::function<QString(StepLog)> &removal) {
    RemovalReport report;
    try {
        // The callback refers to the local report, so the removal must not keep it after
        // returning. Steps logged before an exception stay in the report, with the result left
        // unset.
        report.result = removal([&report](const QString &step) { report.steps << step; });
    } catch (const std::exception &error) {
        report.failure = errorText(error);
    }
    return report;
}

QString ToolManagerFixture::expand(QString text) const {
    return text.replace(QStringLiteral("{launcher}"), serenaLauncher())
        .replace(QStringLiteral("{uv}"), homeLocalBin() + "/uv")
        .replace(QStringLiteral("{home}"), at(QStringLiteral("home")))
        .replace(QStringLiteral("{path}"), pathFolder());
}

QStringList ToolManagerFixture::expand(const QStringList &texts) const {
    QStringList result;
    for (const QString &text : texts) {
        result << expand(text);
    }
    return result;
}

SerenaToolManager ToolManagerFixture::serenaManager() const {
    // The lambda holds the step itself, not the fixture: later edits to that step reach this
    // manager, but putting another one in lifecycle does not.
    std::shared_ptr<LifecycleStep> step = lifecycle;
    return SerenaToolManager(*service, waitClock, [step] { return answerLifecycle(step); }, processes);
}

} // namespace vendrel::test
