/*
 * Builds three cards over one controller: the stored keys, the desktop behaviour and the
 * application's updates. Each constructor makes its views once, mostly without changing text or
 * actions, and ends with refresh(), which reads the controller and fills them in. A click goes
 * through startCommand to a controller method, and its result becomes visible at the next
 * refresh(). The cards connect to no controller signal, so their holder has to call refresh()
 * after a change. Texts looked up in a constructor stay as they were; those looked up in refresh()
 * are read again each time.
 */
#include "features/setup/environment_panels.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "widgets/confirmation_dialog.h"
#include "features/setup/credential_dialog.h"
#include "widgets/adaptive_row.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/credential_label.h"
#include "widgets/elided_label.h"
#include "widgets/empty_panel.h"
#include "widgets/flow_layout.h"
#include "widgets/icon_badge.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"
#include "widgets/selectable_label.h"
#include "widgets/status_badge.h"
#include "widgets/toggle_switch.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>

namespace vendrel {

namespace {

// The weight is changed on a local copy of the theme's font, so other titles in that style keep
// theirs.
QLabel *panelTitle(const QString &text, QWidget *parent) {
    QLabel *title = plainLabel(text, parent);
    QFont font = AppTheme::font(TextStyle::titleSmall);
    font.setWeight(QFont::ExtraBold);
    title->setFont(font);
    title->setWordWrap(true);
    return title;
}

// No colour is set here: the label only carries the vendrelMuted property, for styling to pick up.
QLabel *smallText(const QString &text, QWidget *parent, bool muted = true) {
    QLabel *label = plainLabel(text, parent);
    label->setFont(AppTheme::font(TextStyle::bodySmall));
    label->setWordWrap(true);
    label->setProperty("vendrelMuted", muted);
    return label;
}

// An icon, a title and a wrapped subtitle, then the trailing view. The
// title and subtitle labels go to the caller when asked for.
QWidget *listRow(QWidget *leading, const QString &title, const QString &subtitle, QWidget *trailing, QWidget *parent,
                 QLabel **titleOut = nullptr, QLabel **subtitleOut = nullptr) {
    // Everything ends up under this one widget, so deleting it removes the icon, the labels and
    // the trailing view together. Pointers handed out through titleOut and subtitleOut are valid
    // only as long as the row is.
    auto *row = new QWidget(parent);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(12);
    // Leading and trailing views may be null; the row then simply has no such column, as with the
    // launch-at-login row, which has no icon.
    if (leading != nullptr) {
        leading->setParent(row);
        line->addWidget(leading, 0, Qt::AlignVCenter);
    }
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    QLabel *titleLabel = plainLabel(title, row);
    QFont font = AppTheme::font(TextStyle::body);
    font.setWeight(QFont::DemiBold);
    titleLabel->setFont(font);
    titleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    QLabel *subtitleLabel = smallText(subtitle, row);
    texts->addWidget(subtitleLabel);
    // The stretch of 1 gives the texts all the spare width, which keeps the trailing view at the
    // right edge and lets long texts wrap.
    line->addLayout(texts, 1);
    if (trailing != nullptr) {
        trailing->setParent(row);
        line->addWidget(trailing, 0, Qt::AlignVCenter);
    }
    if (titleOut != nullptr) {
        *titleOut = titleLabel;
    }
    if (subtitleOut != nullptr) {
        *subtitleOut = subtitleLabel;
    }
    return row;
}

} // namespace

// ---------------------------------------------------------------- keys

CredentialPanel::CredentialPanel(AppController *controller, QWidget *parent)
    : SurfaceCard(nullptr, 18, parent), _controller(controller) {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    QVBoxLayout *column = contentLayout();
    column->setSpacing(10);

    auto *top = new QHBoxLayout();
    top->setSpacing(10);
    top->addWidget(new IconLabel(icons::key, 22, theme_color::primary(), this), 0, Qt::AlignVCenter);
    top->addWidget(panelTitle(t("runtimeApiKey"), this), 1, Qt::AlignVCenter);
    // Made without an action; refresh() sets it, since it depends on whether the controller is
    // busy.
    _add = new AppActionButton(t("addApiKey"), icons::add, {}, true);
    top->addWidget(_add, 0, Qt::AlignVCenter);
    column->addLayout(top);
    column->addWidget(smallText(t("runtimeApiKeyDetail"), this));
    column->addWidget(makeDivider(this));

    // The rows, or the empty panel while there is no key.
    auto *rows = new QWidget(this);
    _rowColumn = new QVBoxLayout(rows);
    _rowColumn->setContentsMargins(0, 0, 0, 0);
    _rowColumn->setSpacing(column->spacing());
    // The empty panel takes index 0 of the row column and stays there, even when hidden. refresh()
    // counts on this when it puts row i at index i + 1.
    _empty = new EmptyPanel(icons::keyOff, t("noRuntimeApiKey"), t("runtimeApiKeyEmptyDetail"), rows);
    _rowColumn->addWidget(_empty);
    column->addWidget(rows);

    column->addWidget(makeDivider(this));
    auto *links = new QWidget(this);
    auto *flow = new FlowLayout(links, 8, 8);
    // Each link is a label key paired with a controller method of one common signature, so a
    // further link needs only another entry here.
    const struct {
        const char *key;
        QCoro::Task<void> (AppController::*command)();
    } linkDefs[] = {{"openAiRuntimeKeys", &AppController::openRuntimeKeys},
                    {"manageOpenAiTunnels", &AppController::openTunnels}};
    for (const auto &link : linkDefs) {
        auto *button = new AppActionButton(
            t(link.key), icons::globe,
            [this, command = link.command] {
                // The method pointer is copied into the action because link refers to an array
                // that is gone once the constructor returns. window() is asked at the click, when
                // the card is in its final window.
                startCommand(window(), [c = _controller, command] { return (c->*command)(); });
            },
            false, true);
        flow->addWidget(button);
        _links.append(button);
    }
    // The links wrap onto more lines in a narrow card, so their height depends on their width; the
    // policy tells the surrounding layout so.
    QSizePolicy flowPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    flowPolicy.setHeightForWidth(true);
    links->setSizePolicy(flowPolicy);
    column->addWidget(links);
    // Must come last: it uses the add button, the empty panel and the row column made above.
    refresh();
}

// Collected anew at each call. A view is deleted by the refresh() that finds its key gone, so the
// pointers should not be kept across one.
QList<QWidget *> CredentialPanel::rowViews() const {
    QList<QWidget *> views;
    for (const Row &row : _rows) {
        views.append(row.view);
    }
    return views;
}

// Makes only what the kind of key decides: the icon and either a badge or a delete button. The
// texts and the delete action come from _updateRow, and refresh() puts the view in the layout.
// Exactly one of external and remove is set, which _updateRow relies on.
CredentialPanel::Row CredentialPanel::_makeRow(const RuntimeCredential &credential) {
    Row made;
    made.id = credential.id();
    made.environment = credential.isEnvironment();
    QWidget *leading = nullptr;
    QWidget *trailing = nullptr;
    if (made.environment) {
        leading = IconBadge::secondary(icons::terminal, IconBadge::Shape::circle, 32, 18);
        made.external = new StatusBadge(QString(), icons::shield, false);
        trailing = made.external;
    } else {
        // As wide as the environment key's circle, so the names line up.
        leading = new IconLabel(icons::lock, 18, theme_color::muted());
        leading->setFixedSize(32, 32);
        made.remove = new AppActionButton(AppActionButton::Variant::icon, QString(), icons::deleteIcon, {});
        trailing = made.remove;
    }
    QWidget *rows = _rowColumn->parentWidget();
    made.view = listRow(leading, QString(), QString(), trailing, rows, &made.title, &made.subtitle);
    // In Qt a child made under a parent that is already visible starts hidden, so a row added
    // later is shown here. During construction the parent is not visible yet, and the row appears
    // together with it.
    if (rows->isVisible()) {
        made.view->show();
    }
    return made;
}

// Besides setting the row's texts, this appends to the lists behind the accessors. refresh()
// therefore clears them first and calls this once per row, in order. With the environment's key
// and two stored ones, _deletes becomes null, button, button and matches the rows by index, while
// _externalBadges has a single entry and does not.
void CredentialPanel::_updateRow(const Row &row, const RuntimeCredential &credential, bool busy) {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    const LocalizedValues preview = {{QStringLiteral("preview"), credential.preview()}};
    QString subtitle;
    // The order of the tests matters. The environment's key is told apart first, and a key whose
    // secret is at hand counts as stored even if the store is locked. Only for a missing secret
    // does the lock decide between locked and unavailable.
    if (credential.isEnvironment()) {
        subtitle = localizedText(this, QStringLiteral("providedByEnvironment"), preview);
    } else if (credential.hasSecret()) {
        subtitle = localizedText(this, QStringLiteral("storedSecurely"), preview);
    } else if (_controller->credentialStoreLocked()) {
        subtitle = localizedText(this, QStringLiteral("secretLocked"), preview);
    } else {
        subtitle = localizedText(this, QStringLiteral("secretUnavailable"), preview);
    }
    _subtitles.append(subtitle);
    row.title->setText(credentialLabel(this, credential));
    row.subtitle->setText(subtitle);
    // A row with a badge has no delete button, so it must leave before row.remove is used below.
    // The null entry keeps the later buttons at the index of their row.
    if (row.external != nullptr) {
        row.external->setStatus(t("external"), icons::shield, false, std::nullopt);
        _externalBadges.append(row.external);
        _deletes.append(nullptr);
        return;
    }
    const QString removeLabel = t("removeCredential");
    // Several keys, several like buttons: each names its own key.
    const QString removeName = localizedText(this, QStringLiteral("removeKeyNamed"), {{QStringLiteral("name"), credential.name()}});
    // The label and name are written only when one of them differs, for instance after a change of
    // language or of the key's name. The tooltip repeats the accessible name, so it needs no test
    // of its own.
    if (row.remove->text() != removeLabel || row.remove->accessibleName() != removeName) {
        row.remove->setText(removeLabel);
        row.remove->setAccessibleName(removeName);
        row.remove->setPlainToolTip(removeName);
    }
    // Set at every refresh, because the action holds a copy of the credential and an older one
    // could carry a former name. The copy also keeps the action independent of the controller's
    // list, which may have changed by the time of the click. While busy the button gets an empty
    // function.
    row.remove->setAction(busy ? std::function<void()>() : [this, credential] {
        const auto tt = [this](const QString &key, const LocalizedValues &values = {}) {
            return localizedText(this, key, values);
        };
        // The dialog and its texts are made at once, while the card certainly exists. The
        // coroutine below does not capture the card, so it does not need it while the user
        // decides.
        auto *dialog = new ConfirmationDialog(
            tt(QStringLiteral("removeCredentialTitle"), {{QStringLiteral("name"), credential.name()}}),
            tt(QStringLiteral("removeCredentialDetail")), tt(QStringLiteral("remove")), 0,
            ConfirmationDialog::ConfirmStyle::filled, window());
        // The captures belong to the lambda object and not to the coroutine's frame, so they last
        // only as long as startCommand keeps the lambda. The window is held by a QPointer, which
        // turns null if it is destroyed.
        startCommand(window(), [context = QPointer<QWidget>(window()), c = _controller, credential,
                                dialog]() -> QCoro::Task<void> {
            // Waits for the answer; anything but yes ends the command with the key untouched.
            // After a deletion the row stays until a refresh() no longer finds the key.
            const bool yes = co_await askConfirmation(context, dialog);
            if (yes) {
                co_await c->deleteCredential(credential);
            }
        });
    });
    _deletes.append(row.remove);
}

// Works in four steps: match the old rows to the keys, delete those left over, put the rest in
// order, then fill in the texts and actions.
void CredentialPanel::refresh() {
    // Read once, so that the add button and all delete buttons agree within one refresh.
    const bool busy = _controller->busy();
    // The window is checked again when the command runs, as it may have gone by then. The id the
    // dialog returns is not used: a new key gets its row from the controller's list.
    _add->setAction(busy ? std::function<void()>() : [this] {
        startCommand(window(), [context = QPointer<QWidget>(window()), c = _controller]() -> QCoro::Task<void> {
            if (context) {
                co_await showCredentialDialog(context, c);
            }
        });
    });

    // Rows are kept by key: only a key added or removed makes or deletes one.
    const std::vector<RuntimeCredential> &credentials = _controller->credentials();
    QList<Row> kept;
    kept.reserve(qsizetype(credentials.size()));
    QList<Row> old = _rows;
    for (const RuntimeCredential &credential : credentials) {
        // The kind has to match as well as the id, because a row made for the environment has a
        // badge where a stored key needs a button.
        const auto match = std::find_if(old.begin(), old.end(), [&](const Row &row) {
            return row.id == credential.id() && row.environment == credential.isEnvironment();
        });
        if (match != old.end()) {
            kept.append(*match);
            // A matched row is taken out, so two keys with the same id can never share one view,
            // and what remains in old at the end is exactly the rows whose keys are gone.
            old.erase(match);
        } else {
            kept.append(_makeRow(credential));
        }
    }
    // Deleted at once and not later: this also takes the view out of the layout, so the positions
    // compared below count only living rows. Until _rows is replaced it still holds the deleted
    // pointers, so nothing in between may read it.
    for (const Row &gone : old) {
        delete gone.view;
    }
    // In the order of the keys, after the empty panel.
    for (qsizetype i = 0; i < kept.size(); ++i) {
        // Only a view in the wrong place is moved. If A is removed from A, B, C, then B and C are
        // already at 1 and 2 and stay put. A new view has index -1, so it is inserted at its place
        // and pushes the following rows down by one.
        if (_rowColumn->indexOf(kept[i].view) != i + 1) {
            _rowColumn->removeWidget(kept[i].view);
            _rowColumn->insertWidget(int(i) + 1, kept[i].view);
        }
    }
    _rows = kept;
    _empty->setVisible(_rows.isEmpty());

    // _updateRow appends to these three lists, so without clearing they would grow with each
    // refresh.
    _deletes.clear();
    _externalBadges.clear();
    _subtitles.clear();
    // kept received one row per credential in the same order, so index i means the same key in
    // both lists.
    for (qsizetype i = 0; i < _rows.size(); ++i) {
        _updateRow(_rows[i], credentials[size_t(i)], busy);
    }
}

// ------------------------------------------------------------- desktop

PlatformPanel::PlatformPanel(AppController *controller, QWidget *parent)
    : SurfaceCard(nullptr, 18, parent), _controller(controller) {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    QVBoxLayout *column = contentLayout();
    column->setSpacing(8);
    column->addWidget(panelTitle(t("desktopBehavior"), this));

    // Starts with the controller's value, before the click handler is connected.
    _switch = new ToggleSwitch(controller->startupEnabled());
    // The switch shows the controller's state only: a click asks for the
    // change and puts the switch back until the controller has stored it.
    connect(_switch, &QAbstractButton::clicked, this, [this, controller](bool wanted) {
        // Qt has already flipped the switch when clicked arrives, so wanted is the new state and
        // this line undoes the flip. setChecked does not emit clicked, so neither this nor
        // refresh() can start another change.
        _switch->setChecked(controller->startupEnabled());
        startCommand(window(), [controller, wanted] { return controller->setStartupEnabled(wanted); });
    });
    // The visible title is a separate label, so the switch needs its own name and description for
    // a screen reader.
    _switch->setAccessibleName(t("launchAtLogin"));
    _switch->setAccessibleDescription(t("launchAtLoginDetail"));
    column->addWidget(listRow(nullptr, t("launchAtLogin"), t("launchAtLoginDetail"), _switch, this));

    // These two rows are fixed: their badge reads enabled whatever the controller holds, and
    // refresh() does not touch them.
    const struct {
        char16_t icon;
        const char *title;
        const char *detail;
    } fixed[] = {{icons::layers, "singleInstance", "singleInstanceDetail"},
                 {icons::bell, "statusNotifications", "statusNotificationsDetail"}};
    for (const auto &info : fixed) {
        column->addWidget(listRow(new IconLabel(info.icon, 20, theme_color::muted()), t(info.title), t(info.detail),
                                  new StatusBadge(t("enabled"), icons::check, false), this));
    }

    column->addWidget(makeDivider(this));
    QLabel *dataTitle = plainLabel(t("applicationData"), this);
    dataTitle->setFont(AppTheme::font(TextStyle::label));
    dataTitle->setProperty("vendrelMuted", true);
    column->addWidget(dataTitle);
    _path = new SelectableLabel(QString(), this);
    _path->setFont(AppTheme::font(TextStyle::bodySmall));
    column->addWidget(_path);
    // Takes up the spare height when the card is taller than its content, so the rows stay
    // together at the top.
    column->addStretch(1);
    refresh();
}

// The switch follows the stored setting and cannot be used while the controller is busy with any
// command.
void PlatformPanel::refresh() {
    if (_switch->isChecked() != _controller->startupEnabled()) {
        _switch->setChecked(_controller->startupEnabled());
    }
    _switch->setEnabled(!_controller->busy());
    const std::optional<ManagerSnapshot> &snapshot = _controller->snapshot();
    // Before the first snapshot a dash stands in for the path, and dataDirectoryText() returns
    // that dash and not an empty string.
    _dataDirectory = snapshot ? snapshot->dataDirectoryPath() : QStringLiteral("—");
    _path->setText(_dataDirectory);
}

// ------------------------------------------------------------- updates

QString UpdatePanel::phaseLabelKey(UpdatePhase phase) {
    // There is no default case, so a compiler that checks switches over enums can point out a
    // phase added later.
    switch (phase) {
    case UpdatePhase::disabled: return QStringLiteral("disabled");
    case UpdatePhase::idle: return QStringLiteral("idle");
    case UpdatePhase::checking: return QStringLiteral("checking");
    case UpdatePhase::upToDate: return QStringLiteral("upToDate");
    case UpdatePhase::available: return QStringLiteral("available");
    case UpdatePhase::downloading: return QStringLiteral("downloading");
    case UpdatePhase::ready: return QStringLiteral("ready");
    case UpdatePhase::applying: return QStringLiteral("applying");
    // The one phase whose key differs from its own name.
    case UpdatePhase::error: return QStringLiteral("attention");
    }
    // Reached only by a value that is none of the listed phases; phaseIcon answers such a value
    // with the info icon.
    return QStringLiteral("idle");
}

char16_t UpdatePanel::phaseIcon(UpdatePhase phase) {
    // The results are code points in the icon font; those written as numbers are named beside
    // them.
    switch (phase) {
    case UpdatePhase::disabled: return 0xe1c4;    // pause_circle
    case UpdatePhase::idle: return 0xe923;        // update
    case UpdatePhase::checking: return icons::circlingArrows;
    case UpdatePhase::upToDate: return icons::checkCircle;
    case UpdatePhase::available: return icons::newReleases;
    case UpdatePhase::downloading: return 0xf090; // downloading
    case UpdatePhase::ready: return icons::systemUpdate;
    case UpdatePhase::applying: return icons::restart;
    case UpdatePhase::error: return icons::errorOutline;
    }
    return icons::info;
}

UpdatePanel::UpdatePanel(AppController *controller, QWidget *parent)
    : SurfaceCard(nullptr, 18, parent), _controller(controller) {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    QVBoxLayout *column = contentLayout();
    column->setSpacing(8);

    auto *top = new QHBoxLayout();
    top->setSpacing(10);
    // The idle icon is a placeholder, here and in the badge; refresh() puts in the real phase
    // before the constructor returns.
    _icon = new IconLabel(phaseIcon(UpdatePhase::idle), 22, theme_color::primary(), this);
    top->addWidget(_icon, 0, Qt::AlignVCenter);
    top->addWidget(panelTitle(t("applicationUpdates"), this), 1, Qt::AlignVCenter);
    _badge = new StatusBadge(QString(), phaseIcon(UpdatePhase::idle), false, std::nullopt, this);
    top->addWidget(_badge, 0, Qt::AlignVCenter);
    column->addLayout(top);

    _messageLabel = plainLabel(QString(), this);
    _messageLabel->setWordWrap(true);
    column->addWidget(_messageLabel);

    _feedLabel = new SelectableLabel(QString(), this);
    _feedLabel->setFont(AppTheme::font(TextStyle::bodySmall));
    _feedLabel->setProperty("vendrelMuted", true);
    column->addWidget(_feedLabel);

    // Shown while checking or downloading.
    _progressBox = new QWidget(this);
    // The bar sits in a box of its own so that hiding the box also removes its margin and the gap
    // in the column. The block sentence below is boxed for the same reason.
    auto *progressColumn = new QVBoxLayout(_progressBox);
    progressColumn->setContentsMargins(0, 4, 0, 0);
    _progress = new QProgressBar(_progressBox);
    // A range from 0 to 0 turns the bar into a moving busy indicator, so a download shows activity
    // but no percentage.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(6);
    progressColumn->addWidget(_progress);
    column->addWidget(_progressBox);

    // Shown while a ready update waits for the AI to go idle.
    _blockBox = new QWidget(this);
    auto *blockColumn = new QVBoxLayout(_blockBox);
    blockColumn->setContentsMargins(0, 2, 0, 0);
    _blockLabel = plainLabel(QString(), _blockBox);
    QFont bold = AppTheme::font(TextStyle::bodySmall);
    bold.setBold(true);
    _blockLabel->setFont(bold);
    _blockLabel->setWordWrap(true);
    _blockLabel->setObjectName(QStringLiteral("updateBlock"));
    _blockLabel->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::current().tertiary)));
    blockColumn->addWidget(_blockLabel);
    column->addWidget(_blockBox);

    auto *buttons = new QWidget(this);
    auto *flow = new FlowLayout(buttons, 8, 8);
    // All three buttons exist from the start without an action. refresh() decides which are
    // visible and which can act, so pointers to them stay valid for the card's life.
    _check = new AppActionButton(t("checkNow"), icons::refresh, {});
    flow->addWidget(_check);
    _download = new AppActionButton(t("downloadUpdate"), icons::download, {}, true);
    flow->addWidget(_download);
    _restart = new AppActionButton(t("restartUpdate"), icons::restart, {}, true);
    flow->addWidget(_restart);
    QSizePolicy flowPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    flowPolicy.setHeightForWidth(true);
    buttons->setSizePolicy(flowPolicy);
    column->addSpacing(4);
    column->addWidget(buttons);

    _policyLabel = plainLabel(QString(), this);
    _policyLabel->setFont(AppTheme::font(TextStyle::label));
    _policyLabel->setProperty("vendrelMuted", true);
    _policyLabel->setWordWrap(true);
    column->addWidget(_policyLabel);
    refresh();
}

// Derives everything shown from the phase and a few controller flags, and keeps the results in
// members, so the accessors report what the views show without asking the controller again.
void UpdatePanel::refresh() {
    AppController *controller = _controller;
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    const UpdateStatus &status = controller->updateStatus();
    const UpdatePhase phase = status.phase();
    // Applying counts as in motion, which takes away the check, but it shows no progress bar:
    // _progressShown covers only checking and downloading.
    const bool inMotion =
        phase == UpdatePhase::checking || phase == UpdatePhase::downloading || phase == UpdatePhase::applying;

    _icon->setGlyph(phaseIcon(phase));
    _badge->setStatus(localizedText(this, phaseLabelKey(phase)), phaseIcon(phase),
                      phase == UpdatePhase::ready || phase == UpdatePhase::upToDate, std::nullopt);

    // Without the updater (no feed or no library) the card says how this
    // build is updated instead of the updater's own reason: by its package,
    // or by building it again from the source.
    const bool updaterOff = phase == UpdatePhase::disabled;
    const char *updatedBy = controller->installedFromPackage() ? "updatesArriveWithPackages" : "updatesFromSource";
    // The updater being off wins over any message it gives. Otherwise its own message is shown,
    // and the ready text only fills in for an empty one, for instance when idle with nothing to
    // report.
    _message = updaterOff                  ? t(updatedBy)
               : status.message().isEmpty() ? t("velopackReady")
                                            : status.message();
    _messageLabel->setText(_message);

    // Depends on the feed address alone, so the line is right in every phase, including the
    // disabled one.
    _feed = !status.feedUrl().isEmpty()
                ? localizedText(this, QStringLiteral("updateFeedLabel"), {{QStringLiteral("url"), status.feedUrl()}})
                : t("updateFeedDisabled");
    _feedLabel->setText(_feed);

    _progressShown = phase == UpdatePhase::checking || phase == UpdatePhase::downloading;
    _progressBox->setVisible(_progressShown);

    const bool blocked = controller->updateApplyBlocked();
    // The same words as the top bar's update button gives for this state.
    const QString reason = blocked ? t("updateBlockedByAiActivity") : QString();
    // The block matters only once an update is ready. While one is merely available, blocked may
    // be true and the sentence still stays empty.
    _block = phase == UpdatePhase::ready && blocked ? reason : QString();
    _blockLabel->setText(_block);
    // Visibility follows the text itself, so blockText() is empty exactly when the box is hidden.
    _blockBox->setVisible(!_block.isEmpty());

    // A check is possible from any resting phase, including available, ready and error, as long as
    // the updater is enabled.
    const bool canCheck = status.enabled() && !inMotion;
    _check->setAction(canCheck ? [this, controller] {
        startCommand(window(), [controller] { return controller->checkForUpdates(false); });
    } : std::function<void()>());

    // The phase alone decides whether the button is offered. Being busy only takes its action
    // away, so the button does not vanish while another command runs.
    _downloadOffered = phase == UpdatePhase::available;
    _download->setVisible(_downloadOffered);
    _download->setAction(_downloadOffered && !controller->busy() ? [this, controller] {
        startCommand(window(), [controller] { return controller->downloadUpdate(); });
    } : std::function<void()>());

    // A blocked restart stays visible without an action, and its tooltip gives the reason.
    _restartOffered = phase == UpdatePhase::ready;
    _restart->setVisible(_restartOffered);
    _restart->setAction(_restartOffered && !blocked ? [this, controller] {
        startCommand(window(), [controller] { return controller->applyReadyUpdate(); });
    } : std::function<void()>());
    // The same button serves all phases, so the tooltip has to be emptied again once the block is
    // over.
    _restart->setPlainToolTip(_restartOffered && blocked ? reason : QString());

    // The version is given in both cases; the update policy is mentioned only when the updater is
    // on.
    _policy = localizedText(this, updaterOff ? QStringLiteral("currentAppVersion") : QStringLiteral("currentAppUpdatePolicy"),
                            {{QStringLiteral("version"), controller->version()}});
    _policyLabel->setText(_policy);
}

} // namespace vendrel
