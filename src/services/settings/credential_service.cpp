/*
 * Manages credentials that are split between a JSON metadata file, which describes them, and the
 * secure store, which holds each secret under storeKeyPrefix plus the credential's id. list joins
 * the two and adds metadata for stored secrets that have none; save and deleteCredential change
 * the store first and the metadata second. A credential taken from an environment variable is put
 * in front of the listed ones and is not written to either place. Metadata is loaded from disk
 * again for each operation rather than cached.
 */
#include "services/settings/credential_service.h"

#include "core/errors.h"
#include "core/process_runner.h"
#include "core/storage/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

namespace vendrel {

namespace {

using namespace std::chrono_literals;

// Waits before each try of reading the whole store.
constexpr std::array<std::chrono::milliseconds, 3> kWholeStoreTryDelays{0ms, 250ms, 750ms};
constexpr qsizetype kRecoveredIdLength = 8;
const QString kMask = QStringLiteral("\u2022\u2022\u2022\u2022");

// Both _loadMetadata and _keepUnreadableMetadataAside use this test, so a file that is ignored
// here for not being a JSON array is also the one that gets set aside before a save.
std::optional<Json> decodeMetadata(const QByteArray &bytes) {
    std::optional<Json> decoded = tryParseJson(bytes);
    if (!decoded || !decoded->is_array()) {
        return std::nullopt;
    }
    return decoded;
}

bool sameLowerCase(const QString &a, const QString &b) { return a.toLower() == b.toLower(); }

const QString *lookup(const SecureStoreEntries &entries, const QString &key) {
    for (const auto &entry : entries) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

} // namespace

// A null clock falls back to the system clock, and an empty generator to random UUIDs without
// braces.
CredentialService::CredentialService(std::shared_ptr<SecureStore> storage, AppPaths paths,
                                     std::shared_ptr<Clock> clock, IdGenerator uuid)
    : _paths(std::move(paths)), _storage(std::move(storage)), _clock(clock ? std::move(clock) : Clock::system()),
      _uuid(uuid ? std::move(uuid) : IdGenerator([] { return QUuid::createUuid().toString(QUuid::WithoutBraces); })) {
}

// Works on code points, so a character outside the basic plane is not cut in half. Up to 8
// characters show the first two at most, longer texts the first and last four: "abcdef" gives
// "ab••••" and "abcdefghijkl" gives "abcd••••ijkl".
QString CredentialService::previewSecret(const QString &secret) {
    const QList<uint> characters = secret.trimmed().toUcs4();
    const auto text = [&](qsizetype from, qsizetype count) {
        return QString::fromUcs4(reinterpret_cast<const char32_t *>(characters.constData() + from), count);
    };
    const qsizetype length = characters.size();
    if (length == 0) {
        return QString();
    }
    if (length <= 8) {
        return text(0, std::min<qsizetype>(2, length)) + kMask;
    }
    return text(0, 4) + kMask + text(length - 4, 4);
}

std::vector<RuntimeCredential> CredentialService::_loadMetadata() const {
    std::vector<RuntimeCredential> credentials;
    try {
        const std::optional<QByteArray> bytes = readFileRecoveringTemporary(
            metadataFile(), [](const QByteArray &data) { return decodeMetadata(data).has_value(); });
        if (!bytes) {
            return credentials;
        }
        const std::optional<Json> decoded = decodeMetadata(*bytes);
        if (!decoded) {
            return credentials;
        }
        for (const Json &element : *decoded) {
            if (!element.is_object()) {
                continue;
            }
            RuntimeCredential credential = RuntimeCredential::fromJson(element);
            // Without an id there is no store key to find the secret by, so such an element is
            // dropped.
            if (!credential.id().isEmpty()) {
                credentials.push_back(std::move(credential));
            }
        }
    } catch (const std::exception &) {
        credentials.clear(); // an unreadable file counts as empty
    }
    return credentials;
}

// A metadata file that exists but cannot be read or decoded still holds the
// user's names and platforms: keep it under a name of its own before it is
// replaced.
void CredentialService::_keepUnreadableMetadataAside() const {
    const QString path = metadataFile();
    if (!QFileInfo::exists(path)) {
        return;
    }
    try {
        const std::optional<QByteArray> bytes = readFileIfExists(path);
        // A file that has vanished or decodes properly needs no copy; only one that fails to
        // decode or to be read goes on.
        if (!bytes || decodeMetadata(*bytes)) {
            return;
        }
    } catch (const std::exception &) {
        // unreadable: fall through and keep it
    }
    const QString stamp = _clock->now().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    QString aside = path + ".corrupt-" + stamp;
    // QFile::copy does not overwrite, so a free name is needed: first the stamp alone, then "-1",
    // "-2" and so on.
    for (int suffix = 1; QFileInfo::exists(aside); ++suffix) {
        aside = path + ".corrupt-" + stamp + "-" + QString::number(suffix);
    }
    // Copying needs read access to the file, while renaming can work without it, so a file that
    // cannot be opened may still be kept.
    if (QFile::copy(path, aside) || QFile::rename(path, aside)) {
        return;
    }
    // Raising here stops _saveMetadata before its write, so the unreadable file is not replaced
    // without a copy.
    throw std::runtime_error(("Cannot keep a copy of the unreadable " + QDir::toNativeSeparators(path) +
                              " before replacing it.")
                                 .toStdString());
}

namespace {

const QString kMetadataWhat = QStringLiteral("The list of runtime credentials");

} // namespace

// The size check sits with the encoding so that save can run it before it touches the store;
// _saveMetadata passes through it as well.
QByteArray CredentialService::_encodeMetadata(const std::vector<RuntimeCredential> &credentials) {
    Json array = Json::array();
    for (const RuntimeCredential &credential : credentials) {
        array.push_back(credential);
    }
    QByteArray encoded = dumpJson(array, 2);
    refuseStateFileLargerThan(encoded.size(), kMetadataWhat);
    return encoded;
}

// The list is taken by value because the coroutine suspends before using it. Encoding comes before
// the setting aside, so a refused list leaves the existing file as it was.
QCoro::Task<void> CredentialService::_saveMetadata(std::vector<RuntimeCredential> credentials) {
    co_await _paths.ensureCreated();
    const QByteArray encoded = _encodeMetadata(credentials);
    _keepUnreadableMetadataAside();
    writeStateFileAtomically(metadataFile(), encoded, kMetadataWhat);
}

// Has three outcomes: entries; no entries with locked set; or no entries with locked unset, when
// all three tries failed. The tries wait 0, 250 and 750 ms, so a failing store adds about one
// second of waiting.
QCoro::Task<CredentialService::WholeStore> CredentialService::_readWholeStore() {
    WholeStore read;
    for (const std::chrono::milliseconds delay : kWholeStoreTryDelays) {
        if (delay.count() > 0) {
            co_await _clock->sleep(delay);
        }
        try {
            read.entries = co_await _storage->readAll();
            co_return read;
        } catch (const SecureStoreLockedError &) {
            // Another try would only ask to unlock once more.
            read.locked = true;
            co_return read;
        } catch (const std::exception &) {
            // tried again after the next delay; unreadable after the last
        }
    }
    co_return read;
}

void CredentialService::allowUnlockPrompt() { _storage->allowUnlockPrompt(); }

std::optional<RuntimeCredential> CredentialService::_environmentCredential() const {
    const QString value = qEnvironmentVariable(kControlPlaneApiKeyVariable).trimmed();
    if (value.isEmpty()) {
        return std::nullopt;
    }
    return RuntimeCredential(environmentCredentialId, defaultPlatform, QString::fromLatin1(kControlPlaneApiKeyVariable),
                             previewSecret(value), true, true);
}

// Can write as well as read: secrets found in the store without metadata are given an entry and
// saved.
QCoro::Task<std::vector<RuntimeCredential>> CredentialService::list() {
    std::vector<RuntimeCredential> metadata = _loadMetadata();
    const WholeStore whole = co_await _readWholeStore();
    const std::optional<SecureStoreEntries> &store = whole.entries;
    bool locked = whole.locked;

    if (store) {
        bool recovered = false;
        for (const auto &[key, value] : *store) {
            // Keys without the prefix are not credentials of this service, and a blank value
            // counts as no secret.
            if (!key.startsWith(storeKeyPrefix) || value.trimmed().isEmpty()) {
                continue;
            }
            const QString id = key.mid(storeKeyPrefix.size());
            if (id.isEmpty() ||
                std::any_of(metadata.begin(), metadata.end(), [&](const auto &known) { return known.id() == id; })) {
                continue;
            }
            // The secret's real name is lost, so the start of its id stands in: an id beginning
            // "1a2b3c4d-" is named "Recovered 1a2b3c4d".
            metadata.emplace_back(id, defaultPlatform, "Recovered " + id.left(kRecoveredIdLength), previewSecret(value),
                                  false, true);
            recovered = true;
        }
        // Recovered entries were appended at the end, so the list is sorted by platform and then
        // name, and saved at once so the next call finds their ids known. Without a recovery the
        // stored order is kept.
        if (recovered) {
            std::stable_sort(metadata.begin(), metadata.end(), [](const auto &a, const auto &b) {
                const QString platformA = a.platform().toLower();
                const QString platformB = b.platform().toLower();
                if (platformA != platformB) {
                    return platformA < platformB;
                }
                return a.name().toLower() < b.name().toLower();
            });
            co_await _saveMetadata(metadata);
        }
    }

    std::vector<RuntimeCredential> result;
    if (std::optional<RuntimeCredential> environment = _environmentCredential()) {
        result.push_back(std::move(*environment));
    }
    for (const RuntimeCredential &credential : metadata) {
        const QString key = storeKeyPrefix + credential.id();
        bool hasSecret = false;
        // When the whole read failed, hasSecret stays false here and each key is asked for singly
        // below, unless the store is locked.
        if (store) {
            const QString *secret = lookup(*store, key);
            hasSecret = secret && !secret->trimmed().isEmpty();
        }
        // A key the whole read did not give is asked for by itself before it
        // is reported unavailable: an entry can fail to load with the others
        // and still be there to read. Not in a locked store: each read would
        // only ask to unlock it again.
        if (!hasSecret && !locked) {
            try {
                const std::optional<QString> secret = co_await _storage->read(key);
                hasSecret = secret && !secret->trimmed().isEmpty();
            } catch (const SecureStoreLockedError &) {
                // Also ends the single reads for the credentials still to come; they are reported
                // without a secret.
                locked = true;
            } catch (const std::exception &) {
                hasSecret = false;
            }
        }
        // Forcing isEnvironment to false keeps an entry from the file from passing as the
        // environment credential.
        result.push_back(credential.copyWith({.isEnvironment = false, .hasSecret = hasSecret}));
    }
    _storeLocked = locked;
    co_return result;
}

QCoro::Task<RuntimeCredential> CredentialService::save(QString platform, QString name, QString secret) {
    name = name.trimmed();
    secret = secret.trimmed();
    if (name.isEmpty()) {
        throw ArgumentError(QStringLiteral("Credential name is required."));
    }
    if (secret.isEmpty()) {
        throw ArgumentError(QStringLiteral("Credential value is required."));
    }
    co_await _paths.ensureCreated();
    std::vector<RuntimeCredential> metadata = _loadMetadata();

    // The default has to be filled in before the search, so that a blank platform matches entries
    // saved under the default one.
    platform = platform.trimmed();
    if (platform.isEmpty()) {
        platform = defaultPlatform;
    }
    // The same platform and name, ignoring case, reuse the id, so saving "prod" over "Prod"
    // replaces its secret under the same store key instead of adding a second entry.
    const auto same = std::find_if(metadata.begin(), metadata.end(), [&](const RuntimeCredential &known) {
        return sameLowerCase(known.platform(), platform) && sameLowerCase(known.name(), name);
    });
    const QString id = same != metadata.end() ? same->id() : _uuid();

    RuntimeCredential credential(id, platform, name, previewSecret(secret), false, true);
    // Erasing by id before appending keeps one entry per id and takes over the new spelling of the
    // name. It invalidates `same`, which is why the id was copied out first.
    std::erase_if(metadata, [&](const RuntimeCredential &known) { return known.id() == id; });
    metadata.push_back(credential);
    std::stable_sort(metadata.begin(), metadata.end(),
                     [](const auto &a, const auto &b) { return a.name().toLower() < b.name().toLower(); });
    // A list its reader would refuse is refused before the secret is
    // stored: the secret would otherwise be kept without its name.
    (void)_encodeMetadata(metadata);

    // If this write raises, the metadata file is unchanged. If the metadata save after it fails
    // for a new id, the secret remains in the store and list can recover it.
    co_await _storage->write(storeKeyPrefix + id, secret);
    co_await _saveMetadata(metadata);
    co_return credential;
}

QCoro::Task<void> CredentialService::deleteCredential(QString id) {
    if (id == environmentCredentialId) {
        throw StateError(QStringLiteral("Environment credentials are managed outside Vendrel."));
    }
    // The secret goes first: were the metadata rewritten first and this removal then to fail, the
    // next list would bring the credential back as a recovered one.
    co_await _storage->remove(storeKeyPrefix + id);
    std::vector<RuntimeCredential> metadata = _loadMetadata();
    std::erase_if(metadata, [&](const RuntimeCredential &known) { return known.id() == id; });
    co_await _saveMetadata(metadata);
}

// Does not look at the metadata, so a secret resolves even without an entry there. Unlike in list,
// store errors reach the caller; none means only that there is no usable value.
QCoro::Task<std::optional<QString>> CredentialService::resolveSecret(QString id) {
    if (id.trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    if (id == environmentCredentialId) {
        const QString value = qEnvironmentVariable(kControlPlaneApiKeyVariable).trimmed();
        co_return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
    }
    const std::optional<QString> secret = co_await _storage->read(storeKeyPrefix + id);
    if (!secret || secret->trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    co_return secret->trimmed();
}

} // namespace vendrel
