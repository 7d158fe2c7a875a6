#pragma once

#include "platform/secure_store.h"

#include <QString>

#include <chrono>
#include <memory>

namespace vendrel {

// The Secret Service (GNOME Keyring, KWallet, KeePassXC) through libsecret.
// Entries use the schema "org.vendrel.RuntimeCredential" with the string
// attribute "key" and live in the default collection. A store given a scope
// also marks every entry it writes with the attribute "scope" and sees only
// entries so marked; the program's own store has none and lists only the
// entries that carry none (scopes keep separate users of one keyring, such
// as tests run side by side, out of each other's entries). Every call is
// asynchronous: libsecret's callbacks arrive through the GLib main context
// that Qt's event loop runs, so an unlock prompt never blocks the loop.
// Failures raise SecureStoreError "Secure store unavailable: <reason>".
//
// A locked keyring is asked to unlock by at most one prompt at a time, which
// every call meeting the lock shares. A call waits for the answer at most
// `unlockWait` and then counts the store as locked (the prompt stays open
// for the user). Once a prompt was dismissed, calls raise
// SecureStoreLockedError without prompting again until the user acts: a
// write, or allowUnlockPrompt().
//
// Every call goes through one connection to the service that the store
// opens at its first call (calls made meanwhile wait for it) and holds for
// its life. Left to libsecret, each call would look the shared connection
// up by itself: calls made together before it exists each open one of
// their own, and the items a search found would then outlive the
// connection they were read through, so loading their secrets fails.
class LibsecretSecureStore final : public SecureStore {
public:
    static constexpr const char *schemaName = "org.vendrel.RuntimeCredential";
    static constexpr const char *keyAttribute = "key";
    static constexpr const char *scopeAttribute = "scope";

    static constexpr std::chrono::milliseconds defaultUnlockWait{10000};

    explicit LibsecretSecureStore(QString scope = {}, std::chrono::milliseconds unlockWait = defaultUnlockWait);
    ~LibsecretSecureStore() override;
    LibsecretSecureStore(const LibsecretSecureStore &) = delete;
    LibsecretSecureStore &operator=(const LibsecretSecureStore &) = delete;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<SecureStoreEntries> readAll() override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    void allowUnlockPrompt() override;

    struct Connection;

private:
    std::shared_ptr<Connection> _connection;
};

} // namespace vendrel
