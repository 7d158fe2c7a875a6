// Settings commands: runtime API keys, theme, language and the outside pages.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"
#include "services/settings/credential_service.h"

namespace vendrel {

QCoro::Task<void> AppController::saveCredential(QString, QString, QString) {
    co_await _run(QStringLiteral("Save runtime API key"), &notAvailableYet);
}

QCoro::Task<void> AppController::deleteCredential(RuntimeCredential) {
    co_await _run(QStringLiteral("Delete runtime API key"), &notAvailableYet);
}

QCoro::Task<void> AppController::refreshCredentials() {
    auto life = _life;
    auto credentials = _services.credentials;
    std::vector<RuntimeCredential> listed = co_await credentials->list();
    if (life->alive) {
        _credentials = std::move(listed);
    }
}

QCoro::Task<void> AppController::setThemePreference(ThemePreference) { co_return; }

QCoro::Task<void> AppController::setLanguage(AppLanguage) { co_return; }

QCoro::Task<void> AppController::openChatGptApps() { co_await notAvailableYet(); }
QCoro::Task<void> AppController::openTunnels() { co_await notAvailableYet(); }
QCoro::Task<void> AppController::openRuntimeKeys() { co_await notAvailableYet(); }

} // namespace vendrel
