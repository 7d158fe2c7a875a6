/*
 * Derives a stable id by hashing the machine's identifiers and keeps a copy on disk. getOrCreate
 * drives it: it reads the identifiers, reduces them to a fingerprint, compares the resulting id
 * with the recorded one and rewrites the record when they differ. The record decides the id only
 * when no usable identifier is found; the host-name fallback comes last. The result stays in
 * _installationId, so later calls touch neither the source nor the disk.
 */
#include "services/settings/installation_identity_service.h"

#include "core/json.h"
#include "core/storage/atomic_file.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QSysInfo>

#include <algorithm>

namespace vendrel {

namespace {

// Put in front of every fingerprint before hashing. Changing it would give
// every machine a new id, so it stays the same in every version.
const QString kNamespace = QStringLiteral("vendrel.installation-identity:machine-fingerprint:v1::");
// sizeof counts the terminating NUL, hence the minus one.
static_assert(sizeof("vendrel.installation-identity:machine-fingerprint:v1::") - 1 == 54);

// A lower bound for accepting a record, not the exact length: ids made here have 37 characters,
// "inst_" plus 32 digits.
constexpr qsizetype kMinimumCachedIdLength = 20;

Q_LOGGING_CATEGORY(identityLog, "vendrel.identity")

} // namespace

// A null source, the default, is replaced by the system's own, so getOrCreate can use _source
// without a check.
InstallationIdentityService::InstallationIdentityService(AppPaths paths,
                                                         std::shared_ptr<MachineIdentifierSource> source)
    : _paths(std::move(paths)), _source(source ? std::move(source) : createSystemMachineIdentifierSource()) {}

QString InstallationIdentityService::operatingSystemTag() {
#ifdef Q_OS_WIN
    return QStringLiteral("windows");
#else
    return QSysInfo::kernelType();
#endif
}

std::optional<QString> InstallationIdentityService::fingerprintFrom(const QStringList &identifiers) {
    QStringList kept;
    for (const QString &identifier : identifiers) {
        const QString value = identifier.trimmed().toLower();
        // Compared after trimming and lower-casing, so "ABC" and " abc " count once.
        if (value.isEmpty() || value == u"none" || value == u"unknown" || kept.contains(value)) {
            continue;
        }
        kept.append(value);
    }
    if (kept.isEmpty()) {
        return std::nullopt;
    }
    // Makes the fingerprint independent of the order the source reports: {"B2", "a1", "NONE",
    // "b2"} gives "a1|b2".
    std::sort(kept.begin(), kept.end());
    return kept.join(u'|');
}

// Unlike fingerprintFrom, this keeps repeats and the fixed order of the items: "Linux", "Box", a
// blank and "Box" give "linux|box|box". Changing the order or dropping repeats would change the id
// made from it.
QString InstallationIdentityService::fallbackFingerprint() {
    const QStringList items{operatingSystemTag(), QSysInfo::machineHostName(), qEnvironmentVariable("COMPUTERNAME"),
                            qEnvironmentVariable("HOSTNAME")};
    QStringList kept;
    for (const QString &item : items) {
        if (!item.trimmed().isEmpty()) {
            kept.append(item);
        }
    }
    return kept.join(u'|').toLower();
}

QString InstallationIdentityService::installationIdFor(const QString &fingerprint) {
    const QByteArray digest = QCryptographicHash::hash((kNamespace + fingerprint).toUtf8(), QCryptographicHash::Sha256);
    // 32 hex digits are the first 16 of the digest's 32 bytes.
    return QStringLiteral("inst_") + QString::fromLatin1(digest.toHex().left(32));
}

std::optional<QString> InstallationIdentityService::_readCachedId() const {
    try {
        const std::optional<Json> decoded = readJsonObjectRecoveringTemporary(cacheFile());
        if (!decoded) {
            return std::nullopt;
        }
        const Json *member = jsonMember(*decoded, "installationId");
        // A missing member becomes an empty text, which the prefix test below turns away.
        const QString id = member ? jsonText(*member).trimmed() : QString();
        if (!id.startsWith(u"inst_") || id.size() < kMinimumCachedIdLength) {
            return std::nullopt;
        }
        return id;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QCoro::Task<void> InstallationIdentityService::_writeCache(QString id) {
    co_await _paths.ensureCreated();
    Json record = Json::object();
    record["installationId"] = toStd(id);
    record["algorithm"] = toStd(algorithm);
    writeStateFileAtomically(cacheFile(), dumpJson(record), QStringLiteral("The installation id record"));
}

QCoro::Task<void> InstallationIdentityService::_saveCache(QString id) {
    try {
        co_await _writeCache(id);
    } catch (const std::exception &error) {
        // The id is the machine's all the same: it is used, and the record
        // is tried again at the next start.
        if (!_saveFailureNoted) {
            _saveFailureNoted = true;
            qCWarning(identityLog).noquote() << "The installation id could not be saved; it is used all the same:"
                                             << error.what();
        }
    }
}

QCoro::Task<QString> InstallationIdentityService::getOrCreate() {
    if (_installationId) {
        QString remembered = *_installationId; // co_return of a member would move it away
        co_return remembered;
    }
    QStringList identifiers;
    try {
        identifiers = co_await _source->identifiers();
    } catch (const std::exception &) {
        // Treated like a machine without identifiers: fingerprintFrom gives none, and the recorded
        // id or the fallback is used.
        identifiers.clear();
    }
    const std::optional<QString> fingerprint = fingerprintFrom(identifiers);
    const std::optional<QString> cached = _readCachedId();

    QString id;
    if (fingerprint) {
        id = installationIdFor(*fingerprint);
        // An absent optional differs from any id, so a missing, rejected or outdated record is
        // rewritten, while a matching one costs no write.
        if (cached != id) {
            co_await _saveCache(id);
        }
    } else if (cached) {
        // The identifiers could not be read this time: keep the id that was
        // recorded rather than switch to one made from the host name.
        id = *cached;
    } else {
        // Once recorded, this id survives a change of host name for as long as no identifier can
        // be read; a later start that reads one replaces it.
        id = installationIdFor(fallbackFingerprint());
        co_await _saveCache(id);
    }
    // Reached even after a failed save, since _saveCache catches the error.
    _installationId = id;
    co_return id;
}

} // namespace vendrel
