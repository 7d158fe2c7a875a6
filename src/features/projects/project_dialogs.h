#pragma once

#include "models/project_profile.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class QWidget;

namespace vendrel {

class AppController;

// Opens the New MCP project dialog over the context's window; completes
// when it has closed.
QCoro::Task<void> openNewMcpProjectDialog(QWidget *context, AppController *controller);

// Opens the project editor: for a new project (none) with an initial
// folder, or for an existing or discovered project. Completes when it has
// closed.
QCoro::Task<void> openProjectEditor(QWidget *context, AppController *controller,
                                    std::optional<ProjectProfile> project, QString initialPath = {});

} // namespace vendrel
