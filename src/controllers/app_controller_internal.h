#pragma once

// Helpers shared by the part files of AppController; not for other callers.

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <utility>

namespace vendrel {

class LaunchAtLogin;

// Launch at login through this platform's login entry.
std::shared_ptr<LaunchAtLogin> systemLaunchAtLogin();

// Serena's start line for a project over Streamable HTTP on the loopback
// port, with the folder quoted for the supervisor's argument splitter.
QString serenaHttpArguments(int port, const QString &projectFolder);

// Awaits a task without a result, as a task with one (for awaitAll).
inline QCoro::Task<bool> completedFlag(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return true;
}

} // namespace vendrel
