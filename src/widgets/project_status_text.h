#pragma once

#include "controllers/project_presence.h"
#include "models/project_profile.h"
#include "models/tunnel_profile.h"

#include <QDateTime>
#include <QString>

#include <optional>

class QObject;

namespace vendrel {

// A project's state in the words of its card, in the language of the
// context's scope: wherever a project's state is shown, it reads the same.

// The badge's word ("Attention", "Stopped", "Starting…", ...). observed:
// the project's profile as last probed, whose own word is taken when the
// badge shows its state (a tunnel connected with no client seen reads as
// reachable).
QString projectStatusWord(const QObject *context, const ProjectPresence &status,
                          const std::optional<TunnelProfile> &observed);
// The line beside the badge: the supervisor's last message (a back-off's
// reason and countdown), the tunnel's probed presence, or that the tunnel
// is waited for. observed: the project's profile as last probed; runtime:
// the project's runtime as the supervisor last published it.
QString projectStatusLine(const QObject *context, const ProjectPresence &status,
                          const std::optional<TunnelProfile> &observed, const ProjectRuntime &runtime,
                          const QDateTime &now = QDateTime::currentDateTime());

} // namespace vendrel
