#pragma once

#include "core/clock.h"
#include "core/storage/app_paths.h"
#include "models/token_usage_snapshot.h"
#include "platform/machine_identifier_source.h"
#include "platform/secure_store.h"
#include "services/supervision/process_supervisor.h"
#include "services/tools/environment_setup_service.h"
#include "services/tunnels/tunnel_profile_service.h"

#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vendrel {

class CredentialService;
class DismissedProfileStore;
class InstallationIdentityService;
class LanguagePreferenceService;
class OwnershipGuardService;
class ProjectStore;
class ShellService;
class ThemePreferenceService;
class TokenUsageService;

// Launch at login, as the controller uses it.
class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    virtual QCoro::Task<bool> isEnabled() = 0;
    virtual QCoro::Task<void> setEnabled(bool enabled) = 0;
    // Whether launch at login is on; rewrites a registration whose content
    // differs from what it should be.
    virtual QCoro::Task<bool> repairIfEnabled() = 0;
};

// The token usage accounting as the controller calls it, one function per
// operation: bind the installation (gives the cached snapshot), record the
// estimate of a refresh, fetch from the platform API, send what waits.
struct TokenUsagePort {
    std::function<TokenUsageSnapshot(QString installationId)> bindCached{};
    std::function<QCoro::Task<TokenUsageSnapshot>(QMap<QString, qint64> tokensByProfile)> recordSessionUsage{};
    std::function<QCoro::Task<TokenUsageSnapshot>()> refreshFromServer{};
    std::function<QCoro::Task<void>()> syncNow{};
};

// The installed program's version and build number.
struct PackageVersion {
    QString version;
    QString buildNumber;
    // Installed from a distribution package, which brings its updates; a
    // build made from the source is updated by building it again.
    bool packaged = false;
};

// Every service the controller owns, in the order it builds them. The
// shared pointers let tests keep a handle on one of them.
struct AppControllerServices {
    std::optional<AppPaths> paths{};
    std::shared_ptr<ProjectStore> projectStore{};
    std::shared_ptr<CredentialService> credentials{};
    std::shared_ptr<DismissedProfileStore> dismissedProfiles{};
    std::shared_ptr<LaunchAtLogin> startup{};
    std::shared_ptr<ShellService> shell{};
    std::shared_ptr<OwnershipGuardService> ownershipGuard{};
    std::shared_ptr<ThemePreferenceService> themePreferences{};
    std::shared_ptr<LanguagePreferenceService> languagePreferences{};
    // The token usage accounting; every member of the port left empty is
    // served by tokenUsageService (built when not given).
    TokenUsagePort tokenUsage{};
    std::shared_ptr<TokenUsageService> tokenUsageService{};
    std::shared_ptr<InstallationIdentityService> installationIdentity{};
    std::shared_ptr<TunnelProfileService> profiles{};
    std::shared_ptr<ProcessSupervisor> supervisor{};
    std::shared_ptr<EnvironmentSetupService> environment{};
};

// How the controller is built. A service given in `services` is used as it
// is; every one left empty is built from the real class, in the order of
// AppControllerServices, over the services before it and with the options
// below. So a test swaps any single service, or only a peer of one.
struct AppControllerOptions {
    AppControllerServices services{};
    // Every delay of the controller (and of the services it builds, unless
    // their own options name a clock); empty: the system clock.
    std::shared_ptr<Clock> clock{};
    // The credential store's secure store; empty: the operating system's.
    std::shared_ptr<SecureStore> secureStore{};
    // The installation identity's machine identifiers; empty: the real ones.
    std::shared_ptr<MachineIdentifierSource> machineIdentifiers{};
    // The locale name for the default language; empty: the system's.
    std::function<QString()> localeName{};
    ProcessSupervisorOptions supervisor{};
    TunnelProfileServiceOptions profiles{};
    EnvironmentSetupOptions environment{};
    // The platform API's base address for the token usage; empty: the
    // configured one.
    std::optional<QString> platformApiBaseUrl{};
    // Reads the installed program's version; empty: the build's own.
    std::function<QCoro::Task<PackageVersion>()> packageVersion{};
    // The update feed address and the update library file; empty: the
    // configured feed and the library beside the program.
    std::optional<QString> updateFeedUrl{};
    std::optional<QString> updateLibraryPath{};
};

} // namespace vendrel
