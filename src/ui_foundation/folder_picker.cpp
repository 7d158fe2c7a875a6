/*
 * Asks the user for a folder without blocking the event loop, through a replaceable picker.
 * pickFolder() awaits the installed picker, or openFolderDialog() when none is set. The installed
 * picker is shared by the whole process, so whoever replaces it should put the returned one back.
 */
#include "ui_foundation/folder_picker.h"

#include "ui_foundation/localized_text.h"

#include <QFileDialog>
#include <QPointer>

#include <qcoro/qcorosignal.h>

#include <utility>

namespace vendrel {

namespace {

FolderPicker &currentPicker() {
    static FolderPicker picker;
    return picker;
}

} // namespace

QCoro::Task<std::optional<QString>> openFolderDialog(QWidget *parent) {
    QPointer<QFileDialog> dialog = new QFileDialog(parent);
    // The dialog must outlive its closing, because the selection is read afterwards; deleteLater()
    // below then frees it.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    // The rest of the dialog speaks the language of the toolkit's own
    // translations, which the root view loads for the window's language.
    dialog->setLabelText(QFileDialog::Accept, localizedText(parent, QStringLiteral("selectFolder")));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    // The parent owns the dialog and may be destroyed during the wait, which clears the QPointer.
    if (dialog.isNull()) {
        co_return std::nullopt;
    }
    const QStringList chosen = dialog->selectedFiles();
    dialog->deleteLater();
    if (result != QDialog::Accepted || chosen.isEmpty()) {
        co_return std::nullopt;
    }
    co_return chosen.constFirst();
}

QCoro::Task<std::optional<QString>> pickFolder(QWidget *parent) {
    // A copy, so that setFolderPicker() cannot destroy the callable while its coroutine is
    // suspended.
    const FolderPicker picker = currentPicker();
    if (picker) {
        co_return co_await picker(parent);
    }
    co_return co_await openFolderDialog(parent);
}

FolderPicker setFolderPicker(FolderPicker picker) {
    FolderPicker previous = std::move(currentPicker());
    currentPicker() = std::move(picker);
    return previous;
}

} // namespace vendrel
