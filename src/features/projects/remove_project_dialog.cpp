/*
 * Builds the question asked before a project is removed and turns the answer into a bool.
 * makeRemoveProjectDialog() only assembles the dialog, and confirmProjectRemoval() shows it on the
 * context's overlay host and waits for the result.
 */
#include "features/projects/remove_project_dialog.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "features/projects/project_dialog_parts.h"
#include "widgets/app_action_button.h"
#include "widgets/material_icons.h"
#include "widgets/overlay_host.h"
#include "widgets/safe_text.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace vendrel {

OverlayDialog *makeRemoveProjectDialog(QWidget *context, const QString &projectName, bool discovered) {
    auto *dialog = new OverlayDialog();
    dialog->setObjectName(QStringLiteral("removeProjectDialog"));
    dialog->setPreferredWidth(460);
    // A long project name wraps rather than widening the dialog.
    addDialogTitle(dialog, localizedText(context, QStringLiteral("removeProjectTitle"),
                                         {{QStringLiteral("project"), projectName}}))
        ->setWordWrap(true);
    // The discovered flag changes only this detail text; the title and the buttons are the same
    // for both kinds of project.
    QLabel *detail = plainLabel(localizedText(context, discovered ? QStringLiteral("discoveredRemoveDetail")
                                                                          : QStringLiteral("removeProjectDetail")), dialog);
    detail->setWordWrap(true);
    detail->setProperty("vendrelMuted", true);
    dialog->contentLayout()->addWidget(detail);
    // The button's callback holds a QPointer, which turns null when the dialog is destroyed, so a
    // late call does nothing instead of reaching a dead object.
    QPointer<OverlayDialog> guard(dialog);
    auto *remove = new AppActionButton(localizedText(context, QStringLiteral("remove")), icons::deleteIcon,
                                       [guard] {
                                           if (guard) {
                                               guard->accept();
                                           }
                                       },
                                       true, false, true, std::nullopt, dialog);
    remove->setObjectName(QStringLiteral("remove"));
    AppActionButton *cancel = addDialogActions(dialog, localizedText(context, QStringLiteral("cancel")), remove);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Enter on a question about removing answers no.
    dialog->setInitialFocus(cancel);
    return dialog;
}

// The name is taken by value, so it lives in the coroutine's own frame and does not depend on the
// caller's string while the dialog is open.
QCoro::Task<bool> confirmProjectRemoval(QWidget *context, QString projectName, bool discovered) {
    OverlayHost *host = OverlayHost::of(context);
    const int result = co_await host->exec(makeRemoveProjectDialog(context, projectName, discovered));
    // Any result other than kAccepted counts as no, so closing the dialog in another way never
    // confirms a removal.
    co_return result == OverlayDialog::kAccepted;
}

} // namespace vendrel
