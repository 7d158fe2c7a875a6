/*
 * Reads the cause out of a stored exception by rethrowing it and catching by type; null counts as
 * unspecified.
 */
#include "core/caused_error.h"

namespace vendrel {

FailureCause failureCauseOf(const std::exception_ptr &error) {
    if (!error) {
        return FailureCause::unspecified;
    }
    try {
        std::rethrow_exception(error);
    } catch (const CausedError &e) {
        return e.cause();
    } catch (...) {
        return FailureCause::unspecified;
    }
}

} // namespace vendrel
