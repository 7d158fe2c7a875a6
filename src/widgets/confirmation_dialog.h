#pragma once

#include "widgets/overlay_host.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace vendrel {

class AppActionButton;

// A question before something is removed: a title, a detail, Cancel (a text
// button) and a filled confirm button. Dismissing it answers no.
class ConfirmationDialog : public OverlayDialog {
    Q_OBJECT
public:
    enum class ConfirmStyle { filled, tonal };
    ConfirmationDialog(const QString &title, const QString &detail, const QString &confirmLabel,
                       char16_t confirmIcon = 0, ConfirmStyle style = ConfirmStyle::filled, QWidget *parent = nullptr);
    AppActionButton *cancelButton() const { return _cancel; }
    AppActionButton *confirmButton() const { return _confirm; }

private:
    AppActionButton *_cancel;
    AppActionButton *_confirm;
};

// True only when the user confirmed.
QCoro::Task<bool> askConfirmation(QWidget *context, ConfirmationDialog *dialog);

} // namespace vendrel
