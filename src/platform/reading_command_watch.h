#pragma once

// The watcher of a command that only reads, in plain system calls with no Qt:
// it is built into the application (which runs it when started with the
// watch argument) and on its own into a small program beside it, which
// starts in a fraction of the time the application's libraries take to load.

namespace vendrel {

// The first argument of a watcher: the executable, argument zero and the
// command's arguments follow.
inline constexpr const char *kReadingCommandWatchArgument = "--vendrel-watch-reading-command";

// The file name of the watcher program beside the application's executable.
inline constexpr const char *kReadingCommandWatchProgramName = "vendrel-command-watch";

// What a watcher exits with when it was asked to end the command, or when
// the program that started it was gone before it ran it: as a kill would
// have left the command.
inline constexpr int kReadingCommandEndedStatus = 128 + 9;

// Whether argv (argc entries) asks for a watcher.
bool asksForReadingCommandWatch(int argc, char *argv[]);

// Runs as the watcher: argv from the watch argument on (the argument, the
// executable, argument zero, the arguments). Starts the command in a process
// group of its own as the subreaper of all it starts; when the command ends,
// when asked to end (SIGTERM, SIGHUP, SIGINT) or when the program that
// started it is gone, kills what is left of the command's tree, reaps it all
// and exits as the command did.
[[noreturn]] void runReadingCommandWatch(char *argv[]);

} // namespace vendrel
