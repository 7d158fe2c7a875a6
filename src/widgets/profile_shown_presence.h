#pragma once

#include "models/tunnel_profile.h"

#include <QString>

class QObject;

namespace vendrel {

class AppController;

// What a page shows as a profile's state (the Profiles page, the Activity
// page's tabs, the Overview's presence rows): its badge's presence
// (icon and colour), the badge's word and the line under the name.
struct ProfileShownPresence {
    TunnelPresenceState state = TunnelPresenceState::checking;
    QString label;
    QString detail;
    // The line that sums the presence up where the supervisor's messages are
    // not shown (the Overview's presence rows): what the probe saw of a
    // running tunnel (its client, its last activity), else the detail.
    QString summary;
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

// The listed profiles counted by the presence their rows show (as
// profileShownPresence judges it): a tunnel the supervisor finds down is
// not counted ready while its last probe still says so.
struct ShownPresenceCounts {
    int ready = 0;      // ready, connected or AI active
    int connected = 0;  // connected or AI active
    int withClient = 0; // AI active, or connected with a client seen
    int aiActive = 0;

    bool operator==(const ShownPresenceCounts &) const = default;
};
ShownPresenceCounts shownPresenceCounts(const AppController &controller);

} // namespace vendrel
