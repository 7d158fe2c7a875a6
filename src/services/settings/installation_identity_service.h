#pragma once

#include "core/storage/app_paths.h"
#include "platform/machine_identifier_source.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vendrel {

// The id of this installation on this machine: "inst_" and 32 hex digits of
// a SHA-256 over the machine's identifiers, so a reinstallation or a new data
// folder on the same machine keeps it. Recorded in installation-identity.json.
class InstallationIdentityService {
public:
    static inline const QString cacheFileName = QStringLiteral("installation-identity.json");
    static inline const QString algorithm = QStringLiteral("machine-fingerprint-sha256-v1");

    explicit InstallationIdentityService(AppPaths paths = AppPaths::current(),
                                         std::shared_ptr<MachineIdentifierSource> source = {});

    // The id; computed by the first call, remembered afterwards. When the
    // machine's identifiers cannot be read, a valid recorded id is kept
    // rather than replaced by one made from the host name. Never fails: a
    // record that cannot be written (a folder in its place, a read-only or
    // full data folder) is noted once in the log and the id used all the
    // same, leaving no temporary file behind.
    QCoro::Task<QString> getOrCreate();

    // The identifiers trimmed and lower-cased, without blanks, "none",
    // "unknown" and repeats, sorted and joined by "|"; none when nothing is
    // left.
    static std::optional<QString> fingerprintFrom(const QStringList &identifiers);
    // The operating system's tag, the host name, COMPUTERNAME and HOSTNAME,
    // blank ones dropped, joined by "|" and lower-cased.
    static QString fallbackFingerprint();
    static QString installationIdFor(const QString &fingerprint);
    // The tag of the running operating system in the fallback fingerprint.
    static QString operatingSystemTag();

    QString cacheFile() const { return _paths.filePath(cacheFileName); }

private:
    std::optional<QString> _readCachedId() const;
    QCoro::Task<void> _writeCache(QString id);
    QCoro::Task<void> _saveCache(QString id);

    AppPaths _paths;
    std::shared_ptr<MachineIdentifierSource> _source;
    std::optional<QString> _installationId;
    bool _saveFailureNoted = false;
};

} // namespace vendrel
