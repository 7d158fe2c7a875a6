#pragma once

// A uv tool directory holding a real Python virtual environment named
// `serena-agent`, made offline, with the stand-in `serena` package in its
// site-packages: what the lifecycle extension installs into.

#include "support/test_support.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vendrel::test {

class SerenaToolEnvironment {
public:
    // Expects the caller's TemporaryAppData (or another home) to be in
    // place. Sets UV_TOOL_DIR and SERENA_HOME for its own life and puts a
    // folder with the fake `uv` and `serena` first on PATH; `uv tool dir`
    // then prints the tool directory.
    SerenaToolEnvironment();

    QString root() const { return _dir.path(); }
    QString toolDirectory() const;  // what `uv tool dir` prints
    QString environment() const;    // <tool dir>/serena-agent
    QString toolsDirectory() const; // .../site-packages/serena/tools
    QString initialiserPath() const;
    QString modulePath() const;
    QString contextPath() const;
    QString serenaHome() const;
    QString globalConfigPath() const;
    QString binDirectory() const; // first on PATH

    // Puts the fake `uv` and `serena` (tests/fakes) into the launcher folder
    // again; a test drives them through its FakePeers' scripts.
    void resetLaunchers();

    // Each run of the environment's `bin/python` is logged; these are the
    // argument lists of the runs so far (arguments joined by "|").
    QStringList pythonRuns() const;
    void clearPythonRuns();

    // The environment's files that the installation may change, as bytes
    // ("<missing>" for a missing file), and the compiled copies of the module.
    QMap<QString, QByteArray> snapshot() const;

    // Runs the environment's Python with the program and gives its output.
    QString runPython(const QString &program) const;

private:
    QTemporaryDir _dir;
    QString _sitePackages;
    ScopedEnvironment _toolDir;
    ScopedEnvironment _serenaHome;
    ScopedEnvironment _path;
};

} // namespace vendrel::test
