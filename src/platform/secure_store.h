#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vendrel {

// The secure store could not be reached or refused a request. The message
// never holds a stored value.
class SecureStoreError : public std::runtime_error {
public:
    explicit SecureStoreError(const QString &message);
    QString text() const { return QString::fromUtf8(what()); }
};

// The store is locked and stays so: its unlock prompt was dismissed or not
// answered in time, or was dismissed before and has not been asked again.
class SecureStoreLockedError : public SecureStoreError {
public:
    using SecureStoreError::SecureStoreError;
};

// Key and value pairs in the store's own order.
using SecureStoreEntries = std::vector<std::pair<QString, QString>>;

// A key-value store of string secrets that the operating system keeps
// encrypted for the current user. Every operation raises SecureStoreError
// when the store cannot serve it (SecureStoreLockedError when it is locked);
// there is no fallback of any kind.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // The value under key, or none when the store holds nothing under it.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Every entry this application keeps in the store.
    virtual QCoro::Task<SecureStoreEntries> readAll() = 0;
    // Stores value under key, replacing any earlier value.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removes the entry under key; removing a missing key is no error.
    virtual QCoro::Task<void> remove(QString key) = 0;
    // The user asked to try again: a locked store whose unlock prompt was
    // dismissed may ask once more at its next call. A store that never
    // prompts ignores it.
    virtual void allowUnlockPrompt() {}
};

// The operating system's store for this platform (the Secret Service on
// Linux).
std::shared_ptr<SecureStore> createSystemSecureStore();

} // namespace vendrel
