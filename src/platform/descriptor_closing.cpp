/*
 * Deals with a whole range of descriptors in one close_range call, and walks them one by one when
 * that call is not compiled in or fails. The two functions differ only in what happens to a
 * descriptor: marked for closing at exec, or closed at once.
 */
#include "platform/descriptor_closing.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace vendrel {

namespace {

// The descriptors tried one by one where close_range is missing.
int descriptorBound() {
    // No limit is reported as -1; that and very large limits fall back to 65536, which bounds the
    // loops.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    return limit > 0 && limit < 65536 ? static_cast<int>(limit) : 65536;
}

} // namespace

void markDescriptorsCloseOnExecFrom(int first) {
#ifdef SYS_close_range
    // A kernel that has the call but not this flag fails it, and the loop takes over.
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
#endif
    const int last = descriptorBound();
    for (int fd = first; fd < last; ++fd) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

void closeDescriptorsFrom(int first) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) {
        return;
    }
#endif
    const int last = descriptorBound();
    for (int fd = first; fd < last; ++fd) {
        ::close(fd);
    }
}

} // namespace vendrel
