#pragma once

#include <functional>

class QWidget;

namespace vendrel {

// Calls its argument once the program's start-up work has settled (at once
// when it has).
using WhenSettled = std::function<void(std::function<void()> settled)>;

// For start-up measurements: when VENDREL_STARTUP_MARK is set, prints
// "startup mark" with the processor time used so far ("cpu=<ms>" of the
// program, "children=<ms>" of the commands it ran) on standard output once
// the window's first frame has been drawn and handed to the display server
// (or, started hidden, once the start-up work has settled and the event loop
// then first waits with nothing left to do) and then calls finish. Does
// nothing otherwise. Gives whether it was armed.
bool armStartupMark(QWidget *window, bool startsHidden, std::function<void()> finish,
                    WhenSettled whenSettled = {});

} // namespace vendrel
