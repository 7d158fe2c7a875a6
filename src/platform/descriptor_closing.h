#pragma once

namespace vendrel {

// What a process just forked from ours does with the descriptors it
// inherited, before it runs a program or goes on as a watcher of its own.
// Both make system calls only, so they may run in the fork of a process
// with threads: no allocation, no lock.

// Marks every descriptor from `first` on to close when a program is run:
// those of ours a launched program must not hold (locks, sockets, files).
void markDescriptorsCloseOnExecFrom(int first);

// Closes every descriptor from `first` on.
void closeDescriptorsFrom(int first);

} // namespace vendrel
