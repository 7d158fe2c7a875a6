#pragma once

#include "models/tunnel_profile.h"
#include "utils/serena_log_owner.h"

#include <QString>

namespace vendrel {

// The key of a profile's per-profile memory: its file path trimmed and
// lower-cased, else its name trimmed and lower-cased.
inline QString tunnelProfileHealthKey(const TunnelProfile &profile) {
    const QString path = profile.path().trimmed();
    return path.isEmpty() ? profile.name().trimmed().toLower() : path.toLower();
}

// The key of a profile's per-project memory ("" without a project).
inline QString tunnelProfileProjectKey(const TunnelProfile &profile) {
    return normalizeSerenaProjectPath(profile.projectPath().trimmed());
}

} // namespace vendrel
