/*
 * Builds the folders, variables and services that an EnvironmentSetupService test runs in. The
 * fixture's constructor points the environment into the temporary folder and creates the folders,
 * and makeService() then joins the shared credentials with options() that lead to the local
 * server.
 */
#include "support/environment_setup_fixture.h"

#include "services/settings/credential_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace vendrel::test {

void writeScript(const QString &path, const QByteArray &body) {
    writeAll(path, "#!/bin/sh\n" + body + "\n");
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        throw std::runtime_error(("Cannot make executable: " + path).toStdString());
    }
}

void placeFake(const QString &role, const QString &path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QFile::copy refuses to overwrite, so an earlier fake at this path has to go first.
    QFile::remove(path);
    if (!QFile::copy(FakePeers::executable(role), path) ||
        !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        throw std::runtime_error(("Cannot place the fake " + role + " at " + path).toStdString());
    }
}

// Members are initialised in the order of their declaration, so appData exists before the
// variables that take paths from it.
EnvironmentSetupFixture::EnvironmentSetupFixture()
    : localAppData("LOCALAPPDATA", appData.filePath("local")), path("PATH", appData.filePath("path")),
      tmpdir("TMPDIR", appData.filePath("tmp")), uvToolBin(ScopedEnvironment::unset("UV_TOOL_BIN_DIR")),
      githubVariable(ScopedEnvironment::unset(kGitHubApiUrlVariable)),
      pypiVariable(ScopedEnvironment::unset(kPypiUrlVariable)),
      controlPlaneKey(ScopedEnvironment::unset(kControlPlaneApiKeyVariable)) {
    for (const char *folder : {"program", "path", "local", "tmp", "home/.local/bin"}) {
        QDir().mkpath(appData.filePath(folder));
    }
    credentials = std::make_shared<CredentialService>(store, AppPaths::current(), clock);
}

EnvironmentSetupOptions EnvironmentSetupFixture::options() const {
    EnvironmentSetupOptions result;
    result.clock = clock;
    // Separate prefixes on one server keep the routes of the two release sources apart.
    result.gitHubApiUrl = serverUrl("/github");
    result.pypiUrl = serverUrl("/pypi-host");
    result.executableDirectory = programFolder();
    return result;
}

std::unique_ptr<EnvironmentSetupService> EnvironmentSetupFixture::makeService() const {
    return std::make_unique<EnvironmentSetupService>(credentials, AppPaths::current(), options());
}

} // namespace vendrel::test
