// The watcher of a command that only reads as a program of its own, placed
// beside the application's executable: it links no Qt, so it starts at once.
#include "platform/reading_command_watch.h"

#include <cstdio>

int main(int argc, char *argv[]) {
    if (vendrel::asksForReadingCommandWatch(argc, argv)) {
        vendrel::runReadingCommandWatch(argv + 1);
    }
    std::fprintf(stderr, "usage: %s %s <executable> <argument zero> [arguments...]\n",
                 argc > 0 && argv[0] != nullptr ? argv[0] : vendrel::kReadingCommandWatchProgramName,
                 vendrel::kReadingCommandWatchArgument);
    return 2;
}
