#pragma once

namespace vendrel {

// Whether runtime control is granted to this application. The controller
// holds one constant with control enabled.
struct RuntimeControlGuard {
    bool enabled = true;
};

} // namespace vendrel
