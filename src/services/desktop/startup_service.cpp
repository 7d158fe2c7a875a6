/*
 * Switches launch at login by writing or deleting a single entry file, whose path, content and
 * turned-off check come from the registration. The file on disk is the state: the service keeps no
 * copy, so each call looks at it again. setEnabled writes without comparing, while repairIfEnabled
 * compares first and then writes through the same _write.
 */
#include "services/desktop/startup_service.h"

#include "core/storage/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>
#include <utility>

namespace vendrel {

StartupService::StartupService() : StartupService(StartupRegistration::forThisPlatform()) {}

StartupService::StartupService(std::shared_ptr<StartupRegistration> registration)
    : _registration(std::move(registration)) {}

QString StartupService::_startupFile() const { return _registration->filePath(); }

QByteArray StartupService::_registrationContent() const {
    return _registration->content(_registration->executable());
}

namespace {

// The entry's bytes; none when it cannot be read.
std::optional<QByteArray> readEntry(const QString &path) {
    try {
        return readFileIfExists(path);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

QCoro::Task<bool> StartupService::isEnabled() const {
    const QString path = _startupFile();
    if (!QFileInfo::exists(path)) {
        co_return false;
    }
    const std::optional<QByteArray> content = readEntry(path);
    // An entry that exists but cannot be read counts as on, since nothing shows that the desktop
    // turned it off.
    co_return !(content && _registration->disabledByDesktop(*content));
}

void StartupService::_write(const QString &path) const {
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath also succeeds when the folder is already there, so only a real failure throws.
    if (!QDir().mkpath(folder)) {
        throw std::runtime_error(QStringLiteral("Could not create the folder %1.").arg(folder).toStdString());
    }
    writeFileAtomically(path, _registrationContent());
}

QCoro::Task<void> StartupService::setEnabled(bool enabled) {
    const QString path = _startupFile();
    if (enabled) {
        _write(path);
        co_return;
    }
    // exists() follows links and is false for a dangling one, so the link test is needed to delete
    // that too. With neither present, turning off succeeds without doing anything.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
        QFile file(path);
        if (!file.remove()) {
            throw std::runtime_error(
                QStringLiteral("Could not delete %1: %2").arg(path, file.errorString()).toStdString());
        }
    }
}

QCoro::Task<bool> StartupService::repairIfEnabled() {
    const QString path = _startupFile();
    if (!QFileInfo::exists(path)) {
        co_return false;
    }
    // An entry that cannot be read counts as one with other content.
    const std::optional<QByteArray> content = readEntry(path);
    // This must come before the comparison: rewriting an entry that the desktop turned off would
    // switch launch at login on again.
    if (content && _registration->disabledByDesktop(*content)) {
        co_return false;
    }
    if (!content || *content != _registrationContent()) {
        _write(path);
    }
    co_return true;
}

} // namespace vendrel
