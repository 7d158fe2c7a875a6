// Profile commands and the profile consoles.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"
#include "core/errors.h"

namespace vendrel {

bool AppController::isProfileBusy(const TunnelProfile &profile) const {
    return isProfileKeyBusy(_profileBusyKey(profile.name()));
}

bool AppController::canStartProfile(const TunnelProfile &) const { return false; }
bool AppController::canStopProfile(const TunnelProfile &) const { return false; }
bool AppController::canRestartProfile(const TunnelProfile &) const { return false; }

QCoro::Task<void> AppController::startProfile(TunnelProfile profile) {
    co_await _run(QStringLiteral("Start profile"), &notAvailableYet, profile.name(), false);
}

QCoro::Task<void> AppController::stopProfile(TunnelProfile profile) {
    co_await _run(QStringLiteral("Stop profile"), &notAvailableYet, profile.name(), false);
}

QCoro::Task<void> AppController::restartProfile(TunnelProfile profile) {
    co_await _run(QStringLiteral("Restart profile"), &notAvailableYet, profile.name(), false);
}

QCoro::Task<QString> AppController::doctorProfile(TunnelProfile profile) {
    co_await _run(QStringLiteral("Profile doctor"), &notAvailableYet, profile.name(), false);
    co_return QString();
}

QCoro::Task<bool> AppController::saveProfileYaml(TunnelProfile profile, QString) {
    co_await _run(QStringLiteral("Save profile YAML"), &notAvailableYet, profile.name(), false);
    co_return false;
}

QCoro::Task<void> AppController::saveProfileConfiguration(bool, std::optional<QString>, QString, QString, QString,
                                                          QString, TunnelProfile profile, QString) {
    co_await _run(QStringLiteral("Save profile configuration"), &notAvailableYet, profile.name(), false);
}

QCoro::Task<void> AppController::openProfileUi(TunnelProfile) { co_await notAvailableYet(); }

QCoro::Task<void> AppController::openProfileFile(TunnelProfile) { co_await notAvailableYet(); }

QString AppController::profileLiveConsole(const TunnelProfile &profile) const {
    return _consoleBuffers.value(profile.name());
}

QString AppController::profileConsole(const TunnelProfile &profile) const {
    const QString live = profileLiveConsole(profile);
    if (live.isEmpty()) {
        return profile.consoleText();
    }
    if (profile.consoleText().isEmpty()) {
        return live;
    }
    return profile.consoleText() + QStringLiteral("\r\n") + live;
}

QCoro::Task<QString> AppController::pollProfileDetailedTail(TunnelProfile profile) {
    auto profiles = _services.profiles;
    QString delta = co_await profiles->readSerenaLiveDelta(_profileWithLinkedProjectPath(profile));
    co_return delta;
}

QCoro::Task<bool> AppController::primeProfileDetailedTail(TunnelProfile profile) {
    auto profiles = _services.profiles;
    const bool primed = co_await profiles->primeSerenaLiveTail(_profileWithLinkedProjectPath(profile));
    co_return primed;
}

QString AppController::profileProjectPath(const TunnelProfile &profile) const {
    return _profileWithLinkedProjectPath(profile).projectPath();
}

} // namespace vendrel
