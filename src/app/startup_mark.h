#pragma once

#include <functional>

class QWidget;

namespace vendrel {

// For start-up measurements: when VENDREL_STARTUP_MARK is set, prints
// "startup mark" on standard output once the window's first frame has been
// drawn and handed to the display server (or, started hidden, once the event
// loop first waits with nothing left to do) and then calls finish. Does
// nothing otherwise. Gives whether it was armed.
bool armStartupMark(QWidget *window, bool startsHidden, std::function<void()> finish);

} // namespace vendrel
