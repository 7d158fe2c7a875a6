#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QWidget;

namespace vendrel {

// Opens the platform's folder dialog (confirm button "Select", no initial
// folder) and gives the chosen folder, or none when the user cancels.
using FolderPicker = std::function<QCoro::Task<std::optional<QString>>(QWidget *parent)>;

// The folder dialog itself.
QCoro::Task<std::optional<QString>> openFolderDialog(QWidget *parent);

// The picker the pages and dialogs call: the folder dialog unless a test
// has put another in its place.
QCoro::Task<std::optional<QString>> pickFolder(QWidget *parent);

// Puts a picker in the dialog's place (an empty one restores the dialog);
// gives the one it replaced.
FolderPicker setFolderPicker(FolderPicker picker);

} // namespace vendrel
