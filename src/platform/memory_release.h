#pragma once

namespace vendrel {

// Hands the heap's free pages back to the system, so that memory a burst
// used returns once it is freed. Does nothing where the C library cannot.
void releaseFreeMemory();

} // namespace vendrel
