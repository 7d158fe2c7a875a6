#pragma once

#include "core/clock.h"
#include "core/storage/app_paths.h"
#include "models/runtime_credential.h"
#include "platform/secure_store.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vendrel {

// Keeps the runtime API keys that tunnel-client authenticates with. Each
// secret lives in the secure store under "vendrel.runtime.<id>"; what may be
// shown of it (id, platform, name, masked preview) lives in
// runtime-credentials.json. A key in our own CONTROL_PLANE_API_KEY variable is
// listed first as a read-only credential. Callers run save and delete one at
// a time. No secret ever reaches a log, an error text or a file.
class CredentialService {
public:
    static inline const QString environmentCredentialId = QStringLiteral("environment:CONTROL_PLANE_API_KEY");
    static inline const QString storeKeyPrefix = QStringLiteral("vendrel.runtime.");
    static inline const QString metadataFileName = QStringLiteral("runtime-credentials.json");
    static inline const QString defaultPlatform = QStringLiteral("OpenAI");

    // Gives a new credential id; the default makes UUID version 4 texts.
    using IdGenerator = std::function<QString()>;

    explicit CredentialService(std::shared_ptr<SecureStore> storage, AppPaths paths = AppPaths::current(),
                               std::shared_ptr<Clock> clock = Clock::system(), IdGenerator uuid = {});

    // The environment credential (when set), then the stored credentials in
    // file order. Secrets found in the store without metadata are added as
    // "Recovered <id>" and the metadata file is rewritten.
    QCoro::Task<std::vector<RuntimeCredential>> list();
    // Stores a secret under a name; the same name for the same platform, in
    // any letter case, replaces the earlier one and keeps its id. Raises
    // ArgumentError "Credential name is required." or "Credential value is
    // required." before anything is written.
    QCoro::Task<RuntimeCredential> save(QString platform, QString name, QString secret);
    // Removes a stored credential. The environment credential is refused with
    // StateError "Environment credentials are managed outside Vendrel.".
    QCoro::Task<void> deleteCredential(QString id);
    // The secret of a credential, trimmed, or none when there is none.
    // Raises SecureStoreLockedError while the store is locked.
    QCoro::Task<std::optional<QString>> resolveSecret(QString id);

    // Whether the last listing found the secure store locked: its stored
    // credentials were then listed without a secret, and not because they
    // have none. A locked store asks to unlock at most once per listing, and
    // not again after a dismissed prompt until allowUnlockPrompt (the user
    // asked to try again) or a save.
    bool storeLocked() const { return _storeLocked; }
    void allowUnlockPrompt();

    // The masked preview: "" for a blank secret, the first two characters
    // and "••••" up to 8 characters, else the first four, "••••" and the
    // last four.
    static QString previewSecret(const QString &secret);

    QString metadataFile() const { return _paths.filePath(metadataFileName); }

private:
    std::vector<RuntimeCredential> _loadMetadata() const;
    QCoro::Task<void> _saveMetadata(std::vector<RuntimeCredential> credentials);
    // The text _saveMetadata writes; raises the refusal it would raise when
    // the file would be larger than its reader takes.
    static QByteArray _encodeMetadata(const std::vector<RuntimeCredential> &credentials);
    void _keepUnreadableMetadataAside() const;
    struct WholeStore {
        std::optional<SecureStoreEntries> entries; // none when unreadable
        bool locked = false;
    };
    QCoro::Task<WholeStore> _readWholeStore();
    std::optional<RuntimeCredential> _environmentCredential() const;

    AppPaths _paths;
    std::shared_ptr<SecureStore> _storage;
    std::shared_ptr<Clock> _clock;
    IdGenerator _uuid;
    bool _storeLocked = false;
};

} // namespace vendrel
