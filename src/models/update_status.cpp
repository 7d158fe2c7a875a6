/*
 * Hands out one default-built status, created on first use and shared afterwards.
 */
#include "models/update_status.h"

namespace vendrel {

const UpdateStatus &UpdateStatus::initial() {
    static const UpdateStatus status;
    return status;
}

} // namespace vendrel
