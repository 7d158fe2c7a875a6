#pragma once

#include "models/environment_status.h"
#include "widgets/overlay_host.h"

#include <QString>

#include <qcoro/qcorotask.h>

class QWidget;

namespace vendrel {

class AppActionButton;
class AppController;

// What the required tools dialog shows while it is open.
struct RequiredToolsDialogState {
    EnvironmentStatus status;
    bool installing = false;
    QString error;
};

// Lists the missing required tools with the versions to be installed and
// installs them all in one go. It cannot be dismissed by Esc or a click
// outside: only Later (not while installing) or a successful installation
// closes it.
class RequiredToolsDialog : public OverlayDialog {
    Q_OBJECT
public:
    RequiredToolsDialog(AppController *controller, EnvironmentStatus status, QWidget *parent = nullptr);

    const RequiredToolsDialogState &state() const { return _state; }
    // The names of the tools listed as missing, in order.
    QStringList listedTools() const { return _listed; }
    AppActionButton *laterButton() const { return _later; }
    AppActionButton *startButton() const { return _start; }
    // Runs the installation (the Start button does this).
    QCoro::Task<void> startInstallation();

    // The missing tools of a status, in the order uv, Serena, tunnel-client.
    static QList<ToolStatus> missingTools(const EnvironmentStatus &status);

private:
    void _rebuild();

    AppController *_controller;
    RequiredToolsDialogState _state;
    QWidget *_body = nullptr;
    AppActionButton *_later = nullptr;
    AppActionButton *_start = nullptr;
    QStringList _listed;
};

// Opens the dialog when the controller's environment status lacks a required
// tool and completes when it has closed (at once when it does not open).
QCoro::Task<void> showRequiredToolsDialog(QWidget *context, AppController *controller);

} // namespace vendrel
