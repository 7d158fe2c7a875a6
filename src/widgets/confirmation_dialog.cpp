/*
 * Lays out a question with its two buttons and lets a coroutine wait for the answer. The buttons
 * only call accept or reject; askConfirmation runs the dialog in the overlay host and turns its
 * result code into a bool.
 */
#include "widgets/confirmation_dialog.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "widgets/app_action_button.h"
#include "widgets/safe_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace vendrel {

ConfirmationDialog::ConfirmationDialog(const QString &title, const QString &detail, const QString &confirmLabel,
                                       char16_t confirmIcon, ConfirmStyle style, QWidget *parent)
    : OverlayDialog(parent) {
    setPreferredWidth(480);
    contentLayout()->setSpacing(12);
    QLabel *heading = plainLabel(title, this);
    heading->setFont(AppTheme::font(TextStyle::title));
    heading->setWordWrap(true);
    QLabel *body = plainLabel(detail, this);
    body->setWordWrap(true);
    body->setProperty("vendrelMuted", true);
    contentLayout()->addWidget(heading);
    contentLayout()->addWidget(body);
    auto *actions = new QHBoxLayout();
    actions->setSpacing(8);
    // The stretch takes the spare width and pushes both buttons to the right.
    actions->addStretch(1);
    _cancel = new AppActionButton(AppActionButton::Variant::text, localizedText(this, QStringLiteral("cancel")), 0,
                                  [this] { reject(); }, this);
    if (style == ConfirmStyle::tonal) {
        _confirm = new AppActionButton(AppActionButton::Variant::tonal, confirmLabel, confirmIcon, [this] { accept(); },
                                       this);
    } else {
        // This constructor is called without a parent, so setParent below makes the dialog the
        // owner. The argument true selects the filled variant.
        _confirm = new AppActionButton(confirmLabel, confirmIcon, [this] { accept(); }, true);
        _confirm->setParent(this);
    }
    actions->addWidget(_cancel);
    actions->addWidget(_confirm);
    contentLayout()->addSpacing(4);
    contentLayout()->addLayout(actions);
}

// The dialog has to be on the heap and is given up by the caller: without a host it is deleted
// here and the answer is no. Any result other than kAccepted also counts as no.
QCoro::Task<bool> askConfirmation(QWidget *context, ConfirmationDialog *dialog) {
    OverlayHost *host = OverlayHost::of(context);
    if (host == nullptr) {
        delete dialog;
        co_return false;
    }
    const int result = co_await host->exec(dialog);
    co_return result == OverlayDialog::kAccepted;
}

} // namespace vendrel
