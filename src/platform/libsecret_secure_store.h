#pragma once

#include "platform/secure_store.h"

namespace vendrel {

// The Secret Service (GNOME Keyring, KWallet, KeePassXC) through libsecret.
// Entries use the schema "org.vendrel.RuntimeCredential" with one string
// attribute "key" and live in the default collection. Every call is
// asynchronous: libsecret's callbacks arrive through the GLib main context
// that Qt's event loop runs, so an unlock prompt never blocks the loop.
// Failures raise SecureStoreError "Secure store unavailable: <reason>".
class LibsecretSecureStore final : public SecureStore {
public:
    static constexpr const char *schemaName = "org.vendrel.RuntimeCredential";
    static constexpr const char *keyAttribute = "key";

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<SecureStoreEntries> readAll() override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
};

} // namespace vendrel
