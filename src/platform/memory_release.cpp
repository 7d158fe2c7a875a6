#include "platform/memory_release.h"

// Any C library header tells which C library this is (features.h).
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vendrel {

void releaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace vendrel
