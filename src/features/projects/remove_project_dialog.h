#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

class QWidget;

namespace vendrel {

class OverlayDialog;

// The confirmation before a project's registration is removed: "Remove
// <name>?", what stays, Cancel and Remove.
OverlayDialog *makeRemoveProjectDialog(QWidget *context, const QString &projectName);

// Shows it over the context's window; true only for Remove.
QCoro::Task<bool> confirmProjectRemoval(QWidget *context, QString projectName);

} // namespace vendrel
