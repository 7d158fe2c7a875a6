/*
 * Converts an exception to text first, then strips the prefix.
 */
#include "widgets/command_feedback.h"

namespace vendrel {

QString commandFailureText(const std::exception &error) {
    return stripBadStatePrefix(errorText(error));
}

} // namespace vendrel
