#pragma once

#include "features/shell/shell_section.h"

#include <qcoro/qcorotask.h>

class QWidget;

namespace vendrel {

class AppController;

// Creates the page of a section over the controller. The shell creates the
// page when its section is entered and destroys it when the section is left.
QWidget *createShellPage(ShellSection section, AppController *controller, QWidget *parent);

// Opens the required tools dialog over the context's window and completes
// when it has closed.
QCoro::Task<void> openRequiredToolsDialog(QWidget *context, AppController *controller);

} // namespace vendrel
