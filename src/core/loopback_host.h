#pragma once

#include <QString>

namespace vendrel {

// Whether a URL's host names this machine's loopback interface: an address
// of 127.0.0.0/8, ::1, or "localhost" in any letter case.
bool isLoopbackHost(const QString &host);

} // namespace vendrel
