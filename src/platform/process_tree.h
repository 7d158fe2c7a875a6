#pragma once

#include <QtGlobal>

#include <vector>

namespace vendrel {

// A process as read from /proc: its id and its start time (clock ticks since
// boot), which together tell it from a later process that reused the id.
struct ProcessIdentity {
    qint64 pid = 0;
    quint64 startTime = 0;
};

// Every live process that descends from pid (children, grandchildren, ...),
// parents before their children; pid itself is not included.
std::vector<ProcessIdentity> processDescendants(qint64 pid);

// The identity of a live process, or a zero pid when it does not exist.
ProcessIdentity processIdentity(qint64 pid);

// SIGKILLs each listed process that still runs with the same start time.
void killIfStillSame(const std::vector<ProcessIdentity> &processes);

} // namespace vendrel
