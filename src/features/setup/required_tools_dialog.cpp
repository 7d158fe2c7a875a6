/*
 * Lists the required tools that are not installed and runs their installation from the same
 * dialog. showRequiredToolsDialog decides whether there is anything to show and opens it;
 * startInstallation changes _state and calls _rebuild() before and after the wait. The body is
 * drawn from _state alone apart from the controller's progress text, so a change there is seen
 * only after a _rebuild(). Success closes the dialog, while a failure leaves it open with a
 * message and a new chance to start.
 */
#include "features/setup/required_tools_dialog.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "core/background_task.h"
#include "widgets/app_action_button.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

namespace vendrel {

namespace {

// The same three tools are named here, in missingTools and in _rebuild; another required tool has
// to be added to all three.
bool allInstalled(const EnvironmentStatus &status) {
    return status.uv().installed() && status.serena().installed() && status.tunnelClient().installed();
}

} // namespace

QList<ToolStatus> RequiredToolsDialog::missingTools(const EnvironmentStatus &status) {
    QList<ToolStatus> missing;
    // The loop goes over pointers to avoid copying, and only missing tools are copied into the
    // result, which thus does not depend on status. With only uv installed it returns Serena and
    // the tunnel client, in that order.
    for (const ToolStatus *tool : {&status.uv(), &status.serena(), &status.tunnelClient()}) {
        if (!tool->installed()) {
            missing.append(*tool);
        }
    }
    return missing;
}

RequiredToolsDialog::RequiredToolsDialog(AppController *controller, EnvironmentStatus status, QWidget *parent)
    : OverlayDialog(parent), _controller(controller) {
    _state.status = std::move(status);
    // What closes the dialog in this code is Later, through reject(), or a successful
    // installation, through accept().
    setDismissible(false);
    setPreferredWidth(620 + 48);
    contentLayout()->setSpacing(14);

    auto *title = new QHBoxLayout();
    title->setSpacing(10);
    title->addWidget(new IconLabel(icons::build, 24, theme_color::primary(), this));
    QLabel *heading = plainLabel(localizedText(this, QStringLiteral("requiredToolsSetup")), this);
    heading->setFont(AppTheme::font(TextStyle::title));
    heading->setWordWrap(true);
    title->addWidget(heading, 1);
    contentLayout()->addLayout(title);

    // The title above is made once; only the part below it is replaced by later calls.
    _rebuild();
}

void RequiredToolsDialog::_rebuild() {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    auto *body = new QWidget(this);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    QLabel *detail = plainLabel(t("requiredToolsSetupDetail"), body);
    detail->setWordWrap(true);
    detail->setProperty("vendrelMuted", true);
    column->addWidget(detail);

    // Filled again with each body, so it names exactly the tools listed now.
    _listed.clear();
    // Shares its index with tools below, so both must keep the same order.
    static const QString fixedNames[] = {QStringLiteral("uv"), QStringLiteral("Serena"), QStringLiteral("tunnel-client")};
    const ToolStatus *tools[] = {&_state.status.uv(), &_state.status.serena(), &_state.status.tunnelClient()};
    for (int i = 0; i < 3; ++i) {
        const ToolStatus &tool = *tools[i];
        if (tool.installed()) {
            continue;
        }
        // A name of only spaces counts as none: for the second tool it becomes Serena. Any other
        // name is shown as it is.
        const QString name = tool.name().trimmed().isEmpty() ? fixedNames[i] : tool.name();
        _listed.append(name);
        auto *row = new QHBoxLayout();
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        row->addWidget(new IconLabel(icons::download, 22, theme_color::primary(), body), 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout();
        texts->setSpacing(2);
        QLabel *nameLabel = plainLabel(name, body);
        QFont bold = AppTheme::font(TextStyle::body);
        bold.setBold(true);
        nameLabel->setFont(bold);
        // An unknown or blank version is shown as the latest stable one; otherwise the trimmed
        // text is shown.
        const QString latest = tool.latestVersion().trimmed();
        QLabel *version = plainLabel(
            localizedText(this, QStringLiteral("targetVersion"),
                          {{QStringLiteral("version"), latest.isEmpty() ? QStringLiteral("Latest stable") : latest}}),
            body);
        version->setFont(AppTheme::font(TextStyle::bodySmall));
        version->setProperty("vendrelMuted", true);
        texts->addWidget(nameLabel);
        texts->addWidget(version);
        row->addLayout(texts, 1);
        QLabel *missing = plainLabel(t("missing"), body);
        missing->setFont(AppTheme::font(TextStyle::label));
        missing->setProperty("vendrelError", true);
        row->addWidget(missing, 0, Qt::AlignVCenter);
        column->addLayout(row);
    }
    if (!_state.error.isEmpty()) {
        QLabel *error = plainLabel(_state.error, body);
        error->setObjectName(QStringLiteral("requiredToolsError"));
        error->setWordWrap(true);
        error->setProperty("vendrelError", true);
        error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(error);
    }
    // The status text is the controller's message at the moment of this rebuild; the label does
    // not follow later messages by itself.
    if (_state.installing) {
        auto *progress = new QProgressBar(body);
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedHeight(6);
        column->addWidget(progress);
        QLabel *status = plainLabel(_controller->statusMessage(), body);
        status->setWordWrap(true);
        status->setFont(AppTheme::font(TextStyle::bodySmall));
        status->setProperty("vendrelMuted", true);
        column->addWidget(status);
    }

    auto *actions = new QHBoxLayout();
    actions->setSpacing(8);
    actions->addStretch(1);
    // While installing, both buttons get an empty function, so the dialog can be neither put off
    // nor started twice from here.
    _later = new AppActionButton(AppActionButton::Variant::text, t("later"), 0,
                                 _state.installing ? std::function<void()>() : [this] { reject(); }, body);
    _start = new AppActionButton(_state.installing ? t("installing") : t("startInstallation"), icons::playArrow,
                                 _state.installing ? std::function<void()>()
                                                   : [this] {
                                                         // A click handler cannot wait for a coroutine, so
                                                         // the task is handed over to run on its own.
                                                         fireAndForget(startInstallation(),
                                                                       QStringLiteral("Required tools installation"));
                                                     },
                                 true);
    _start->setParent(body);
    actions->addWidget(_later);
    actions->addWidget(_start);
    column->addSpacing(4);
    column->addLayout(actions);

    // A rebuild can run inside the click of a button in the old body, since the coroutine runs up
    // to its first wait straight away. Deleting that body here would destroy the button during its
    // own click, so it is hidden now and deleted from the event loop. On the first call there is
    // no old body.
    if (_body != nullptr) {
        _body->hide();
        _body->deleteLater();
    }
    _body = body;
    contentLayout()->addWidget(body);
}

QCoro::Task<void> RequiredToolsDialog::startInstallation() {
    // Covers callers other than the button: a second start during an installation, or one after
    // the dialog has closed, does nothing.
    if (_state.installing || isFinished()) {
        co_return;
    }
    // The dialog may be deleted during the wait. After it, members are reached only through self,
    // and the controller through a local copy that lives in the coroutine's frame.
    QPointer<RequiredToolsDialog> self(this);
    AppController *controller = _controller;
    // Set before the wait, so the progress bar and the idle buttons are in place while the tools
    // install, and an error from an earlier try is gone.
    _state.installing = true;
    _state.error.clear();
    _rebuild();
    bool done = false;
    try {
        done = co_await controller->installMissingRequiredTools();
    } catch (const std::exception &) {
        // An exception counts as a plain failure. Its own text is dropped; the user sees the
        // controller's status message.
        done = false;
    }
    // The null test has to come first. A dialog that has closed meanwhile is left alone, and the
    // result of the installation is not shown.
    if (!self || self->isFinished()) {
        co_return;
    }
    // Taken over even after a failure: if uv was installed but Serena was not, the rebuilt list no
    // longer shows uv. Without a new status the old list stays.
    if (controller->environmentStatus()) {
        self->_state.status = *controller->environmentStatus();
    }
    if (done) {
        self->accept();
        co_return;
    }
    // Cleared before the rebuild, which gives both buttons their actions back so that the user can
    // try again.
    self->_state.installing = false;
    self->_state.error = controller->statusMessage();
    self->_rebuild();
}

QCoro::Task<void> showRequiredToolsDialog(QWidget *context, AppController *controller) {
    // Held as a copy in the coroutine, so the dialog starts from the same status that was tested
    // here.
    const std::optional<EnvironmentStatus> status = controller->environmentStatus();
    // An unknown status is treated like a complete one: the task ends at once and no dialog
    // appears.
    if (!status || allInstalled(*status)) {
        co_return;
    }
    OverlayHost *host = OverlayHost::of(context);
    // Tested before the dialog is made, so without a host there is no dialog left without an
    // owner.
    if (host == nullptr) {
        co_return;
    }
    // Made inside the window so that it reads the window's language.
    co_await host->exec(new RequiredToolsDialog(controller, *status, host));
}

} // namespace vendrel
