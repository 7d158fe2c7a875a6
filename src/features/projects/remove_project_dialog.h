#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

class QWidget;

namespace vendrel {

class OverlayDialog;

// The confirmation before a project's registration is removed (or, for a
// discovered project, before its card is taken off the page): "Remove
// <name>?", what stays, Cancel and Remove. Cancel has the focus.
OverlayDialog *makeRemoveProjectDialog(QWidget *context, const QString &projectName, bool discovered = false);

// Shows it over the context's window; true only for Remove.
QCoro::Task<bool> confirmProjectRemoval(QWidget *context, QString projectName, bool discovered = false);

} // namespace vendrel
