#pragma once

#include "core/clock.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/tools/environment_setup_service.h"
#include "support/fake_peers.h"
#include "support/http_fixture_server.h"
#include "support/test_support.h"

#include <QString>

#include <gtest/gtest.h>

#include <memory>

class QByteArray;

namespace vendrel::test {

// Writes an executable shell script with the given body (after "#!/bin/sh").
void writeScript(const QString &path, const QByteArray &body);
// Copies the fake executable of a role ("tunnel-client", "serena", "uv") to
// path, executable, creating its folders.
void placeFake(const QString &role, const QString &path);

// A private world for EnvironmentSetupService: APPDATA, HOME, LOCALAPPDATA,
// TMPDIR, a program folder and one PATH folder inside a temporary folder; a
// manual clock; a credential service over an in-memory store; the fake
// peers' control folder; and a release server on 127.0.0.1 that both
// release document bases point at.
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

    // The release server's address of a path, as text.
    QString serverUrl(const QString &path) const { return server.url(path).toString(); }
    // Answers path with a JSON body.
    void serveJson(const QString &path, const QByteArray &body, int status = 200) {
        server.route(path, HttpFixtureServer::json(body, status));
    }

    EnvironmentSetupOptions options() const;
    std::unique_ptr<EnvironmentSetupService> makeService() const;

    TemporaryAppData appData;
    ScopedEnvironment localAppData;
    ScopedEnvironment path;
    ScopedEnvironment tmpdir;
    ScopedEnvironment uvToolBin;
    ScopedEnvironment githubVariable;
    ScopedEnvironment pypiVariable;
    ScopedEnvironment controlPlaneKey;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MemorySecureStore> store = std::make_shared<MemorySecureStore>();
    std::shared_ptr<CredentialService> credentials;
    FakePeers fakes;
    HttpFixtureServer server;
};

} // namespace vendrel::test
