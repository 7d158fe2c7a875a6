#pragma once

#include "platform/secure_store.h"

namespace vendrel {

// A secure store held in memory, for tests. Entries keep the order in which
// their keys were first written. Failures can be scripted to exercise the
// callers' handling of an unreachable store.
class MemorySecureStore final : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<SecureStoreEntries> readAll() override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // Every operation fails while the store is unavailable.
    void setUnavailable(bool unavailable) { _unavailable = unavailable; }
    // The next count calls of readAll fail (on top of unavailability).
    void failNextReadAll(int count) { _readAllFailures = count; }
    // Keys whose single reads fail.
    void failReadsOf(const QString &key) { _failingKeys.push_back(key); }
    // While locked, reads raise SecureStoreLockedError (writes and removals
    // go through, as a keyring's own prompt would let them).
    void setLocked(bool locked) { _locked = locked; }
    void allowUnlockPrompt() override { ++_calls.allowUnlockPrompt; }

    // What the store holds now, without counting as a call.
    const SecureStoreEntries &entries() const { return _entries; }
    std::optional<QString> peek(const QString &key) const;

    struct Calls {
        int read = 0;
        int readAll = 0;
        int write = 0;
        int remove = 0;
        int allowUnlockPrompt = 0;
        int total() const { return read + readAll + write + remove; }
    };
    const Calls &calls() const { return _calls; }

private:
    void _failIfUnavailable() const;
    void _failIfLocked() const;

    SecureStoreEntries _entries;
    Calls _calls;
    bool _unavailable = false;
    bool _locked = false;
    int _readAllFailures = 0;
    std::vector<QString> _failingKeys;
};

} // namespace vendrel
