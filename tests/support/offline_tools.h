#pragma once

// A controller set-up whose tool world stays on this machine: release and
// package documents come from a loopback server (nothing routed answers
// 404) and the program folder is an empty temporary one, so scans and
// installs fail fast instead of reaching the network.

#include "support/app_controller_fixture.h"
#include "support/http_fixture_server.h"

#include <QTemporaryDir>

namespace vendrel::test {

inline ControllerSetup offlineTools(HttpFixtureServer &server, QTemporaryDir &programFolder) {
    return ControllerSetup{[&server, &programFolder](AppControllerOptions &options) {
        options.environment.gitHubApiUrl = server.url(QStringLiteral("/github")).toString();
        options.environment.pypiUrl = server.url(QStringLiteral("/pypi")).toString();
        options.environment.executableDirectory = programFolder.path();
        options.profiles.executableDirectory = programFolder.path();
    }};
}

} // namespace vendrel::test
