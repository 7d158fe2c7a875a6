#pragma once

// A private machine for the uv and Serena tool operations: the environment
// setup world (temporary APPDATA, HOME, PATH, the fake peers and a release
// server), a process inspector that sees only this test's fakes, and a
// lifecycle-tools step the test controls.

#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "services/tools/serena_tool_manager.h"
#include "services/tools/uv_tool_manager.h"
#include "support/environment_setup_fixture.h"
#include "support/fake_peers.h"
#include "support/fake_releases.h"
#include "support/scoped_process_inspector.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

namespace vendrel::test {

// Names the cases of a parameterised test by PrintTo of each parameter.
struct CaseName {
    template <typename T>
    std::string operator()(const ::testing::TestParamInfo<T> &info) const {
        std::ostringstream out;
        PrintTo(info.param, &out);
        return out.str();
    }
};

// What the stand-in lifecycle step answers, and how often it was asked.
struct LifecycleStep {
    QString message = QStringLiteral("Lifecycle tools ready.");
    QString failure; // raised as a state error when not empty
    int calls = 0;
};

// What a removal reported: its steps, and its summary or its error's text.
struct RemovalReport {
    QStringList steps;
    QString result;
    QString failure;
};

class ToolManagerFixture : public EnvironmentSetupFixture {
protected:
    ToolManagerFixture();

    // The fake uv as <home>/.local/bin/uv; gives its path.
    QString placeUv() const;
    // The uv release archive's name for this machine.
    static QString uvReleaseAssetName();
    // The uv and uvx of the published release: the fake uv with a mark at
    // its end (it still runs).
    static QByteArray releaseUv();
    // Publishes the latest uv release, with its archive for this machine,
    // on the release server.
    void publishUvRelease(ReleaseDigest digest = ReleaseDigest::assetField);
    // A launcher that exists but no longer runs.
    static QString placeBrokenLauncher(const QString &folder);
    // Runs the placed fake uv with these arguments, as a user would.
    void runUv(const QStringList &arguments) const;
    // serena-agent installed with the placed uv (script: the tool-install
    // script for this one installation).
    void installSerenaTool(const Json &script = Json::object());

    QString serenaLauncher() const { return homeLocalBin() + "/serena"; }
    QString toolEnvironment() const { return at("home/.local/share/uv/tools/serena-agent"); }
    QString dataRoot() const { return appData.dataRoot(); }
    // Every file below a folder with its bytes, by relative path.
    static QMap<QString, QByteArray> snapshot(const QString &folder);
    // The folders of the data directory whose names start with prefix.
    QStringList dataFolders(const QString &prefix) const;
    // The uv calls logged since the last mark().
    QList<FakeCall> uvCallsSinceMark() const;
    void mark() { _mark = fakes.calls(QStringLiteral("uv")).size(); }
    // The fake Serena at path answers --version with a Serena version.
    static bool launcherHealthy(const QString &path);

    // Runs a removal to its end with a step log that keeps every step.
    static RemovalReport runRemoval(const std::function<QString(StepLog)> &removal);
    // The text with {home}, {path}, {launcher} and {uv} replaced by this
    // test's home and PATH folders, Serena launcher and uv.
    QString expand(QString text) const;
    QStringList expand(const QStringList &texts) const;

    UvToolManager uvManager() const { return UvToolManager(*service, waitClock, processes); }
    SerenaToolManager serenaManager() const;

    // Runs the task to its end, moving the wait clock on whenever the task
    // sleeps on it.
    template <typename T>
    T run(QCoro::Task<T> &&task) {
        QTimer pump;
        pump.setInterval(1);
        QObject::connect(&pump, &QTimer::timeout, [this] {
            if (waitClock->pendingSleepers() > 0) {
                waitClock->advance(std::chrono::milliseconds(250));
            }
        });
        pump.start();
        return runTask(std::move(task));
    }
    // The text form of the error the task raised, or "(no error)".
    template <typename T>
    QString failureOf(QCoro::Task<T> &&task) {
        try {
            run(std::move(task));
        } catch (const std::exception &error) {
            return errorText(error);
        }
        return QStringLiteral("(no error)");
    }

    ScopedEnvironment fakeSerena;
    ScopedEnvironment uvToolDir;
    std::shared_ptr<ScopedProcessInspector> processes;
    // For the pauses of the operations themselves; the commands' time-outs
    // run on the fixture's own clock.
    std::shared_ptr<ManualClock> waitClock = std::make_shared<ManualClock>();
    std::shared_ptr<LifecycleStep> lifecycle = std::make_shared<LifecycleStep>();
    std::unique_ptr<EnvironmentSetupService> service;

private:
    qsizetype _mark = 0;
};

} // namespace vendrel::test
