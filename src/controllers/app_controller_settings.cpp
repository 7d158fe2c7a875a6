// Settings commands: runtime API keys, theme, language and the outside pages.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"
#include "core/errors.h"
#include "services/processes/shell_service.h"
#include "services/settings/credential_service.h"
#include "services/settings/language_preference_service.h"
#include "services/settings/theme_preference_service.h"

namespace vendrel {

namespace {

// Carries out the settings commands by changing stored state through the services and then
// bringing the controller's own fields and status text into line. Credential commands run inside
// _run, write to the store and reload the list from it, while the theme and language setters
// change the value in memory first and save it afterwards through _savePreference. Code that
// touches the controller after a wait holds its own copy of _life and checks it first, since the
// controller may be destroyed meanwhile. The page commands only hand an address to the shell
// service.
const QString kChatGptAppUrl = QStringLiteral("https://chatgpt.com/");
// Has no slash at its end, unlike the address above, so the paths appended to it begin with one.
const QString kPlatformDashboardUrl = QStringLiteral("https://platform.openai.com");

} // namespace

QCoro::Task<std::optional<QString>> AppController::saveCredential(QString name, QString platform, QString secret) {
    // The command given to _run returns nothing, so the new id comes out through this shared slot.
    // It stays empty when the save throws.
    auto savedId = std::make_shared<std::optional<QString>>();
    QCoro::Task<void> step1 = _run(QStringLiteral("Save runtime credential"), [this, name, platform, secret, savedId]() -> QCoro::Task<void> {
        auto life = _life;
        auto credentials = _services.credentials;
        // The store takes the platform first.
        const RuntimeCredential stored = co_await credentials->save(platform, name, secret);
        *savedId = stored.id();
        // The id is already in the slot here, so the caller gets it even when the reload is
        // skipped.
        if (!_proceeds(*life)) {
            co_return;
        }
        co_await refreshCredentials();
        // The reload was another wait, so life is checked again before the status is written.
        if (life->alive) {
            _statusMessage = QStringLiteral("Saved ") + stored.platform() + QStringLiteral(" runtime API key '") +
                             stored.name() + QStringLiteral("' in system secure storage");
        }
    });
    co_await std::move(step1);
    const std::optional<QString> saved = *savedId;
    co_return saved;
}

QCoro::Task<void> AppController::deleteCredential(RuntimeCredential credential) {
    // The credential is captured by value: its name is still needed for the status after the store
    // has dropped the entry.
    QCoro::Task<void> step2 = _run(QStringLiteral("Remove runtime credential"), [this, credential]() -> QCoro::Task<void> {
        auto life = _life;
        auto credentials = _services.credentials;
        co_await credentials->deleteCredential(credential.id());
        if (!_proceeds(*life)) {
            co_return;
        }
        co_await refreshCredentials();
        if (life->alive) {
            _statusMessage = QStringLiteral("Removed runtime credential '") + credential.name() + QLatin1Char('\'');
        }
    });
    co_await std::move(step2);
}

// Replaces the list with what the store holds now and does not notify; that is left to the caller.
QCoro::Task<void> AppController::refreshCredentials() {
    auto life = _life;
    auto credentials = _services.credentials;
    std::vector<RuntimeCredential> listed = co_await credentials->list();
    if (life->alive) {
        _credentials = std::move(listed);
        // Read after list() has finished, so the flag belongs to the same access as the list.
        _credentialStoreLocked = credentials->storeLocked();
        // The last tool scan counted the keys too: every view of them
        // follows the list, not only the next scan.
        if (_environmentStatus &&
            _environmentStatus->runtimeCredentialCount() != static_cast<int>(_credentials.size())) {
            // The status is rebuilt from a copy of its data with only the count changed: if the
            // scan counted 2 keys and the list now has 3, it says 3 and keeps its other findings.
            EnvironmentStatusData data = _environmentStatus->data();
            data.runtimeCredentialCount = static_cast<int>(_credentials.size());
            _environmentStatus = EnvironmentStatus(std::move(data));
        }
    }
}

// Awaits the save and turns its outcome into the status text. An exception ends here as a message
// after unsavedPrefix, so the setters don't fail when the store does.
QCoro::Task<void> AppController::_savePreference(Action save, QString savedText, QString unsavedPrefix) {
    auto life = _life;
    std::optional<QString> failure;
    try {
        // Called inside the try, so a throw before the first suspension is caught as well.
        co_await save();
    } catch (const std::exception &error) {
        failure = stripBadStatePrefix(errorText(error));
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    if (!life->alive) {
        co_return;
    }
    _statusMessage = failure ? unsavedPrefix + *failure : savedText;
    _notify();
}

QCoro::Task<void> AppController::setThemePreference(ThemePreference preference) {
    // Choosing the current theme again neither saves nor changes the status.
    if (preference == _themePreference) {
        co_return;
    }
    auto service = _services.themePreferences;
    // Set and announced before the save, so the change shows at once; a failed save leaves it in
    // force for this session.
    _themePreference = preference;
    _notify();
    // The lambda holds the service and the value, not the controller, so the save does not depend
    // on the controller's lifetime.
    QCoro::Task<void> saving =
        _savePreference([service, preference]() { return service->save(preference); },
                        QStringLiteral("Appearance set to ") + ThemePreferenceLabel::label(preference),
                        QStringLiteral("Appearance changed for this session, but could not be saved: "));
    co_await std::move(saving);
}

// Works in the same order as setThemePreference: compare, apply, notify, then save.
QCoro::Task<void> AppController::setLanguage(AppLanguage language) {
    if (language == _language) {
        co_return;
    }
    auto service = _services.languagePreferences;
    _language = language;
    _notify();
    QCoro::Task<void> saving =
        _savePreference([service, language]() { return service->save(language); },
                        QStringLiteral("Language set to ") + AppLanguageInfo::nativeName(language),
                        QStringLiteral("Language changed for this session, but could not be saved: "));
    co_await std::move(saving);
}

QCoro::Task<void> AppController::openChatGptApps() {
    // The local copy keeps the shell service alive until the awaited call ends, even if the
    // controller goes first.
    auto shell = _services.shell;
    co_await shell->_open(kChatGptAppUrl + QStringLiteral("#settings/Connectors"));
}

QCoro::Task<void> AppController::openTunnels() {
    auto shell = _services.shell;
    co_await shell->_open(kPlatformDashboardUrl + QStringLiteral("/settings/organization/tunnels"));
}

QCoro::Task<void> AppController::openRuntimeKeys() {
    auto shell = _services.shell;
    co_await shell->_open(kPlatformDashboardUrl + QStringLiteral("/settings/organization/api-keys"));
}

} // namespace vendrel
