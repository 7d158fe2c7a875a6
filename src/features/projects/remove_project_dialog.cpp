#include "features/projects/remove_project_dialog.h"

#include "app/app_theme.h"
#include "app/localized_text.h"
#include "widgets/app_action_button.h"
#include "widgets/material_icons.h"
#include "widgets/overlay_host.h"
#include "widgets/safe_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace vendrel {

OverlayDialog *makeRemoveProjectDialog(QWidget *context, const QString &projectName) {
    auto *dialog = new OverlayDialog();
    dialog->setObjectName(QStringLiteral("removeProjectDialog"));
    dialog->setPreferredWidth(460);
    QLabel *title = plainLabel(
        localizedText(context, QStringLiteral("removeProjectTitle"), {{QStringLiteral("project"), projectName}}), dialog);
    title->setFont(AppTheme::font(TextStyle::title));
    title->setWordWrap(true);
    QLabel *detail = plainLabel(localizedText(context, QStringLiteral("removeProjectDetail")), dialog);
    detail->setWordWrap(true);
    detail->setProperty("vendrelMuted", true);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    QPointer<OverlayDialog> guard(dialog);
    auto *cancel = new AppActionButton(AppActionButton::Variant::text, localizedText(context, QStringLiteral("cancel")),
                                       0, [guard] {
                                           if (guard) {
                                               guard->reject();
                                           }
                                       },
                                       dialog);
    cancel->setObjectName(QStringLiteral("cancel"));
    auto *remove = new AppActionButton(localizedText(context, QStringLiteral("remove")), icons::deleteIcon,
                                       [guard] {
                                           if (guard) {
                                               guard->accept();
                                           }
                                       },
                                       true, false, true, std::nullopt, dialog);
    remove->setObjectName(QStringLiteral("remove"));
    buttons->addWidget(cancel);
    buttons->addWidget(remove);
    dialog->contentLayout()->addWidget(title);
    dialog->contentLayout()->addWidget(detail);
    dialog->contentLayout()->addLayout(buttons);
    return dialog;
}

QCoro::Task<bool> confirmProjectRemoval(QWidget *context, QString projectName) {
    OverlayHost *host = OverlayHost::of(context);
    const int result = co_await host->exec(makeRemoveProjectDialog(context, projectName));
    co_return result == OverlayDialog::kAccepted;
}

} // namespace vendrel
