/*
 * Drives Qt's event loop by hand, in real time or in step with a manual clock, and gives tests an
 * environment and folder of their own. Events run on the calling thread between two looks at a
 * condition or two clock steps. Environment changes belong to objects that undo them when
 * destroyed, so changes to one variable must nest: the last made has to go first.
 */
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace vendrel::test {

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        // Asked once more at the deadline, so a change between the two checks still counts. A zero
        // time-out pumps no events.
        if (deadline.hasExpired()) {
            return condition();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Called outside a running event loop, processEvents leaves deferred deletes queued;
        // without this, waiting for an object to go could time out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void pumpEvents(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    // The body runs before the time is checked, so a duration of 0, as flushDeletes uses, still
    // pumps once.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (timer.elapsed() < duration.count());
}

void flushDeletes() {
    pumpEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void advanceAndPump(ManualClock &clock, std::chrono::milliseconds total, std::chrono::milliseconds step) {
    // A step of zero would never reach the total, so the whole time is then taken in one step.
    if (step.count() <= 0) {
        step = total;
    }
    std::chrono::milliseconds done(0);
    while (done < total) {
        // The last step is cut to what is left: 250 ms in steps of 100 advances by 100, 100 and
        // 50.
        const auto next = std::min(step, total - done);
        clock.advance(next);
        done += next;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

ScopedEnvironment::ScopedEnvironment(const char *name, const QString &value) : _name(name), _active(true) {
    // A variable set to an empty value counts as set and is restored as empty; one that was absent
    // is removed again.
    if (qEnvironmentVariableIsSet(name)) {
        _old = qgetenv(name);
    }
    qputenv(name, value.toUtf8());
}

ScopedEnvironment ScopedEnvironment::unset(const char *name) {
    ScopedEnvironment scoped;
    scoped._name = name;
    scoped._active = true;
    if (qEnvironmentVariableIsSet(name)) {
        scoped._old = qgetenv(name);
    }
    qunsetenv(name);
    return scoped;
}

// The moved-from object is made inactive, so the old value is restored once, by the new owner.
ScopedEnvironment::ScopedEnvironment(ScopedEnvironment &&other) noexcept
    : _name(std::move(other._name)), _old(std::move(other._old)), _active(other._active) {
    other._active = false;
}

ScopedEnvironment::~ScopedEnvironment() {
    if (!_active) {
        return;
    }
    if (_old) {
        qputenv(_name.constData(), *_old);
    } else {
        qunsetenv(_name.constData());
    }
}

// The folder is declared first: its path exists before the variables point at it, and they are
// restored before it is removed.
TemporaryAppData::TemporaryAppData()
    : _appData("APPDATA", _dir.path()), _home("HOME", _dir.path() + "/home"),
      _userProfile(ScopedEnvironment::unset("USERPROFILE")), _serenaHome(ScopedEnvironment::unset("SERENA_HOME")),
      _configHome(ScopedEnvironment::unset("XDG_CONFIG_HOME")) {
    if (!_dir.isValid()) {
        throw std::runtime_error("Cannot create a temporary folder.");
    }
    QDir().mkpath(_dir.path() + "/home");
}

QString TemporaryAppData::dataRoot() const { return _dir.path() + "/VendrelMivlo"; }

QString fakesDirectory() { return QStringLiteral(VENDREL_FAKES_DIR); }
QString sourceDirectory() { return QStringLiteral(VENDREL_SOURCE_DIR); }
QString assetsDirectory() { return QStringLiteral(VENDREL_ASSETS_DIR); }

QByteArray readAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(("Cannot read " + path).toStdString());
    }
    return file.readAll();
}

void writeAll(const QString &path, const QByteArray &data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        throw std::runtime_error(("Cannot write " + path).toStdString());
    }
}

QByteArray numberedLines(qint64 atLeastBytes) {
    QByteArray lines;
    // Lines stay whole, so the result may be longer than asked: 50 bytes gives two lines of 41, 82
    // in all.
    for (qint64 n = 1; lines.size() < atLeastBytes; ++n) {
        lines += "line " + QByteArray::number(n) + " of a process that has much to say\n";
    }
    return lines;
}

} // namespace vendrel::test
