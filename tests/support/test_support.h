#pragma once

#include "core/clock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace vendrel::test {

namespace detail {
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T> &result, std::exception_ptr &error, bool &done,
                          QEventLoop &loop) {
    try {
        result.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

inline QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::exception_ptr &error, bool &done, QEventLoop &loop) {
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
} // namespace detail

// Runs a task to its end on a nested event loop and gives its result; an
// exception of the task is raised again here.
template <typename T>
T runTask(QCoro::Task<T> &&task) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto runner = detail::capture<T>(std::move(task), result, error, done, loop);
    if (!done) {
        loop.exec();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*result);
}

inline void runTask(QCoro::Task<void> &&task) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    auto runner = detail::captureVoid(std::move(task), error, done, loop);
    if (!done) {
        loop.exec();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

// Pumps the event loop until the condition holds or the real time-out
// passes; gives the condition's last value.
bool waitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Pumps the event loop for a while of real time.
void pumpEvents(std::chrono::milliseconds duration = std::chrono::milliseconds(0));

// Pumps the queued events once and runs the deferred deletes, so that
// objects that asked to be deleted (ended dialogs among them) are gone.
void flushDeletes();

// Advances a manual clock in steps, letting queued work run between steps.
void advanceAndPump(ManualClock &clock, std::chrono::milliseconds total,
                    std::chrono::milliseconds step = std::chrono::milliseconds(100));

// Sets an environment variable for the life of the object and restores the
// old value (or its absence) afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char *name, const QString &value);
    static ScopedEnvironment unset(const char *name);
    ScopedEnvironment(ScopedEnvironment &&other) noexcept;
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ~ScopedEnvironment();

private:
    ScopedEnvironment() = default;
    QByteArray _name;
    std::optional<QByteArray> _old;
    bool _active = false;
};

// A temporary folder made the application data root (APPDATA points at
// it) and the home folder for the life of the object.
class TemporaryAppData {
public:
    TemporaryAppData();
    QString path() const { return _dir.path(); }
    // The VendrelMivlo folder inside it.
    QString dataRoot() const;
    QString filePath(const QString &relative) const { return _dir.filePath(relative); }

private:
    QTemporaryDir _dir;
    ScopedEnvironment _appData;
    ScopedEnvironment _home;
    ScopedEnvironment _userProfile;
    ScopedEnvironment _serenaHome;
    // The login entry goes under the temporary HOME too.
    ScopedEnvironment _configHome;
};

// Folder of the fake tunnel-client, serena and uv executables.
QString fakesDirectory();
// The source tree and the shipped assets.
QString sourceDirectory();
QString assetsDirectory();

QByteArray readAll(const QString &path);
void writeAll(const QString &path, const QByteArray &data);
// Numbered lines ("line 1", "line 2", ...) of at least the given bytes in
// all, as a chatty process writes its log.
QByteArray numberedLines(qint64 atLeastBytes);

} // namespace vendrel::test
