#pragma once

namespace vendrel {

// Whether the interface animates (theme cross-fade, spinners, toasts). On by
// default; off when VENDREL_REDUCE_MOTION is set to anything but 0, and in
// tests and screenshots, which turn it off explicitly.
bool motionEnabled();
void setMotionEnabled(bool enabled);

} // namespace vendrel
