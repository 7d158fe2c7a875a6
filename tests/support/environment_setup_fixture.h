#pragma once

#include "core/clock.h"
#include "services/environment_setup_service.h"
#include "support/local_http_server.h"
#include "support/test_support.h"

#include <QString>

#include <gtest/gtest.h>

#include <memory>

class QByteArray;

namespace vendrel::test {

// Writes an executable shell script with the given body (after "#!/bin/sh").
void writeScript(const QString &path, const QByteArray &body);

// A private world for EnvironmentSetupService: APPDATA, HOME, LOCALAPPDATA,
// TMPDIR, a program folder and one PATH folder inside a temporary folder; a
// manual clock; and a release server on 127.0.0.1 that both release
// document bases point at.
class EnvironmentSetupFixture : public ::testing::Test {
protected:
    EnvironmentSetupFixture();

    QString at(const QString &relative) const { return appData.filePath(relative); }
    QString dataBin() const { return appData.dataRoot() + "/bin"; }
    QString programFolder() const { return at("program"); }
    QString pathFolder() const { return at("path"); }
    QString homeLocalBin() const { return at("home/.local/bin"); }
    QString localAppDataBin() const { return at("local/Vendrel/bin"); }
    QString temporaryFolder() const { return at("tmp"); }

    EnvironmentSetupOptions options() const;
    std::unique_ptr<EnvironmentSetupService> makeService() const;

    TemporaryAppData appData;
    ScopedEnvironment localAppData;
    ScopedEnvironment path;
    ScopedEnvironment tmpdir;
    ScopedEnvironment uvToolBin;
    ScopedEnvironment githubVariable;
    ScopedEnvironment pypiVariable;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    LocalHttpServer server;
};

} // namespace vendrel::test
