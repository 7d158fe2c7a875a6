#pragma once

#include "models/tunnel_profile.h"

#include <QString>

class QObject;

namespace vendrel {

class AppController;

// What the Profiles page shows as a profile's state: its badge's presence
// (icon and colour), the badge's word and the line under the name.
struct ProfileShownPresence {
    TunnelPresenceState state = TunnelPresenceState::checking;
    QString label;
    QString detail;
    // The badge is good news (AI active).
    bool positive = false;

    bool operator==(const ProfileShownPresence &) const = default;
};

// A profile whose managed project the supervisor runs, starts, stops or
// retries reads as that project's card does (its judgement, its words, the
// supervisor's message with a back-off's countdown): the tunnel is the
// supervisor's then, whatever the last probe of the profile saw. Any other
// profile reads as its own presence.
ProfileShownPresence profileShownPresence(const QObject *context, const AppController &controller,
                                          const TunnelProfile &profile);

} // namespace vendrel
