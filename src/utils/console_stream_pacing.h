#pragma once

#include <QString>

namespace vendrel {

// One pacing step of a streaming console: how often it takes queued words,
// how many at a time, and whether it shows that it is catching up.
struct ConsoleStreamPacing {
    int tickMs = 107;
    int segmentsPerTick = 1;
    bool catchingUp = false;

    bool operator==(const ConsoleStreamPacing &other) const = default;
};

// The step for the number of words waiting: from one word every 107 ms for a
// trickle up to 512 words every 67 ms for a flood.
ConsoleStreamPacing pacingForBacklog(qsizetype backlog);

// The short text of a backlog count: "999", "1.0k", "12k".
QString compactConsoleBacklog(qsizetype count);

} // namespace vendrel
