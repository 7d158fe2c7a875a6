#pragma once

#include "core/errors.h"

#include <exception>

namespace vendrel {

// What a refusal is about, where that tells the user what to do next
// better than its words can: named by the service that knows it, so that
// callers never guess it from the message.
enum class FailureCause {
    unspecified,
    // Serena is missing, or cannot be used to create projects.
    serenaUnusable,
    // No language could be detected in a project folder that has files.
    noProjectLanguage,
    // Serena found no file in the project's languages that it can analyse.
    noSourceFiles,
    // The tunnel runs but is not ready: its MCP server has not answered it.
    mcpServerNotReady,
    // The runtime API key chosen for a tunnel cannot be read.
    credentialUnreadable,
};

// A refusal (a StateError like any other) that names its cause.
class CausedError : public StateError {
public:
    CausedError(const QString &message, FailureCause cause) : StateError(message), _cause(cause) {}
    FailureCause cause() const { return _cause; }

private:
    FailureCause _cause;
};

// The cause a failure names: unspecified but for a CausedError.
FailureCause failureCauseOf(const std::exception_ptr &error);

} // namespace vendrel
