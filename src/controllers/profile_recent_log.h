#pragma once

#include "models/tunnel_profile.h"

#include <QString>

namespace vendrel {

class AppController;

// The last lines (at most maxLines, read from at most the last 64 KiB) of
// the runtime log of the profile's managed project, else of the tunnel's
// error log; "" when neither has any. For a tunnel this run of the program
// did not start, whose events reach no live console.
QString profileRecentLog(const AppController &controller, const TunnelProfile &profile, int maxLines = 40);

// The last lines of a text file as above, joined by CR LF; "" when it
// cannot be read.
QString lastLinesOfFile(const QString &path, int maxLines);
// The same for a runtime log, with the older log it moved on from before
// it: the lines before the move, when the new log holds fewer.
QString lastLinesOfRuntimeLog(const QString &path, int maxLines);

} // namespace vendrel
