/*
 * Keeps key and value pairs in a list and answers store calls from it at once, without suspending.
 * Each operation first counts itself, then runs the scripted failure checks, and only then touches
 * the entries, so failed calls are counted and change no entry. An exception thrown here reaches
 * the caller when the task is awaited.
 */
#include "platform/memory_secure_store.h"

#include <algorithm>

namespace vendrel {

void MemorySecureStore::_failIfUnavailable() const {
    if (_unavailable) {
        throw SecureStoreError(QStringLiteral("Secure store unavailable: the test store is switched off."));
    }
}

void MemorySecureStore::_failIfLocked() const {
    if (_locked) {
        throw SecureStoreLockedError(QStringLiteral("Secure store unavailable: the keyring is locked."));
    }
}

std::optional<QString> MemorySecureStore::peek(const QString &key) const {
    const auto found =
        std::find_if(_entries.begin(), _entries.end(), [&](const auto &entry) { return entry.first == key; });
    if (found == _entries.end()) {
        return std::nullopt;
    }
    return found->second;
}

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key) {
    ++_calls.read;
    _failIfUnavailable();
    _failIfLocked();
    if (std::find(_failingKeys.begin(), _failingKeys.end(), key) != _failingKeys.end()) {
        throw SecureStoreError(QStringLiteral("Secure store unavailable: the test store refused this key."));
    }
    co_return peek(key);
}

QCoro::Task<SecureStoreEntries> MemorySecureStore::readAll() {
    ++_calls.readAll;
    _failIfUnavailable();
    _failIfLocked();
    if (_readAllFailures > 0) {
        // Used up only by calls that got past the two checks above: after failNextReadAll(2), two
        // such calls throw and the third returns the entries.
        --_readAllFailures;
        throw SecureStoreError(QStringLiteral("Secure store unavailable: the test store failed this search."));
    }
    SecureStoreEntries entries = _entries; // co_return of a member would move it away
    co_return entries;
}

QCoro::Task<void> MemorySecureStore::write(QString key, QString value) {
    ++_calls.write;
    _failIfUnavailable();
    // An existing key is overwritten in place, which keeps its position and keeps keys unique.
    for (auto &entry : _entries) {
        if (entry.first == key) {
            entry.second = value;
            co_return;
        }
    }
    _entries.emplace_back(key, value);
}

QCoro::Task<void> MemorySecureStore::remove(QString key) {
    ++_calls.remove;
    _failIfUnavailable();
    // Removing a key that is not there succeeds and changes nothing.
    std::erase_if(_entries, [&](const auto &entry) { return entry.first == key; });
    co_return;
}

} // namespace vendrel
