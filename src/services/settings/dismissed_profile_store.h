#pragma once

#include "core/storage/app_paths.h"
#include "models/tunnel_profile.h"

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

namespace vendrel {

// The tunnel profiles the user took off the Projects page (a removed
// project's profile, a dismissed discovered one), kept in
// dismissed-profiles.json as [{"profile":"alpha","fingerprint":"<sha-256>"}].
// A profile stays off the page, and is not imported again at start-up, only
// while its file holds the text it had when it was dismissed.
class DismissedProfileStore {
public:
    // Profile key (trimmed, lower-cased name) -> fingerprint of its text.
    using Entries = QHash<QString, QString>;

    explicit DismissedProfileStore(AppPaths paths) : _paths(std::move(paths)) {}

    static QString fileName() { return QStringLiteral("dismissed-profiles.json"); }
    // The SHA-256 of the profile file's text, in hex.
    static QString fingerprintOf(const TunnelProfile &profile);
    // Whether the entries hide the profile as it reads now.
    static bool hides(const Entries &entries, const TunnelProfile &profile);

    // The stored entries; none when the file is missing or unusable (never
    // raises: a hidden card is only a convenience).
    Entries loadSync() const;
    // Replaces the file atomically; raises when it cannot be written.
    QCoro::Task<void> save(Entries entries) const;

private:
    AppPaths _paths;
};

} // namespace vendrel
