#pragma once

#include "models/runtime_credential.h"
#include "models/tunnel_profile.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class QWidget;

namespace vendrel {

class AppController;

// What the profile configuration dialog holds while it is open. The fields
// write here as the user types; the save reads only from here.
struct ProfileConfigValues {
    QString profileName;
    QString projectPath;
    QString healthListenAddress;
    QString mcpCommand;
    QString serenaMcpUrl;
    std::optional<QString> credentialId;
    bool apply = false;
    // The URL field is shown (else the legacy command field).
    bool showsUrl = false;

    // The values a dialog opens with: the profile's own, the linked
    // project's folder for a blank path, and the linked project's key (or,
    // without a linked project, the first key).
    static ProfileConfigValues initial(const AppController &controller, const TunnelProfile &profile);

    bool operator==(const ProfileConfigValues &) const = default;
};

// Edits a profile's name, Serena project folder, health address and MCP URL
// or legacy command, and saves them through the controller, optionally
// restarting the profile with the chosen key. Closes after every save; the
// controller's status text says how it went. Completes when closed.
QCoro::Task<void> showProfileConfigDialog(QWidget *context, AppController *controller, TunnelProfile profile);

// Edits the profile's YAML as raw text. A refused save keeps the dialog open
// and shows the controller's status text at the bottom of the window.
QCoro::Task<void> showProfileYamlDialog(QWidget *context, AppController *controller, TunnelProfile profile);

// A long read-only text (the doctor's report) with Close.
QCoro::Task<void> showOutputDialog(QWidget *context, QString output, QString title);

} // namespace vendrel
