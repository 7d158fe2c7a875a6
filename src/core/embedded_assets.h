#pragma once

#include <QString>

namespace vendrel {

// The files the program carries inside itself (Qt resources), so that it
// runs the same from any folder and from any build of its executable.
namespace embedded_assets {

// The application icon (PNG), as a resource path for Qt's image readers.
QString applicationIcon();
// The Serena lifecycle tools module that is installed into Serena.
QString lifecycleToolsModule();

// The application icon as a file of its own in the application data
// folder, for readers outside this program (the notification server). The
// file is written again whenever it differs from the embedded one. Empty
// when it cannot be written; never raises.
QString applicationIconFile(const QString &dataFolder);

} // namespace embedded_assets

} // namespace vendrel
