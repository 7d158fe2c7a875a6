#pragma once

#include "models/tunnel_profile.h"

#include <QList>
#include <QString>

#include <optional>

namespace vendrel {

// What one discovery of the tunnel profiles found: the probed profiles
// sorted by lower-cased name (empty whenever error is set), the
// tunnel-client executable that was run (none when it was not found) and
// what went wrong (none on success).
class TunnelObserverResult {
public:
    TunnelObserverResult(QList<TunnelProfile> profiles, std::optional<QString> executablePath,
                         std::optional<QString> error)
        : _profiles(std::move(profiles)), _executablePath(std::move(executablePath)), _error(std::move(error)) {}

    static TunnelObserverResult failure(std::optional<QString> executablePath, QString error) {
        return TunnelObserverResult({}, std::move(executablePath), std::move(error));
    }

    const QList<TunnelProfile> &profiles() const { return _profiles; }
    const std::optional<QString> &executablePath() const { return _executablePath; }
    const std::optional<QString> &error() const { return _error; }

private:
    QList<TunnelProfile> _profiles;
    std::optional<QString> _executablePath;
    std::optional<QString> _error;
};

} // namespace vendrel
