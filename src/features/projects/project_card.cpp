/*
 * Draws one project as a card of name, badges, detail rows and command buttons, and turns button
 * presses into controller commands or signals. The constructor builds the widgets once without any
 * project data; sync() then stores a project and redraws from it and the controller's current
 * answers, touching texts and badges only where they differ. The stored copy is what a press acts
 * on and what a language change draws again. The width decides separately whether the buttons
 * stand beside the details or below them.
 */
#include "features/projects/project_card.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/elided_label.h"
#include "widgets/flow_layout.h"
#include "widgets/material_icons.h"
#include "widgets/presence_presentation.h"
#include "widgets/project_status_text.h"
#include "widgets/safe_text.h"
#include "widgets/status_badge.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QResizeEvent>

namespace vendrel {

namespace {
// Upper bound on the rows sync() may fill; it writes to them by index, so a further detail row
// there needs room here.
constexpr int kDetailRows = 5;
} // namespace

ProjectCard::ProjectCard(AppController *controller, QWidget *parent) : QFrame(parent), _controller(controller) {
    setObjectName(QStringLiteral("projectCard"));
    setProperty("vendrelCard", true);
    setFrameShape(QFrame::NoFrame);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    _body = new QBoxLayout(QBoxLayout::TopToBottom);
    _body->setSpacing(14);
    outer->addLayout(_body);

    auto *details = new QVBoxLayout();
    details->setSpacing(6);
    auto *nameRow = new QHBoxLayout();
    nameRow->setSpacing(10);
    _name = plainLabel(QString(), this);
    QFont nameFont = AppTheme::font(TextStyle::title);
    nameFont.setWeight(QFont::Bold);
    _name->setFont(nameFont);
    _name->setWordWrap(true);
    _name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    nameRow->addWidget(_name, 1);
    _badgeHolder = new QWidget(this);
    auto *badges = new QHBoxLayout(_badgeHolder);
    badges->setContentsMargins(0, 0, 0, 0);
    badges->setSpacing(6);
    nameRow->addWidget(_badgeHolder, 0, Qt::AlignTop);
    details->addLayout(nameRow);
    details->addSpacing(4);
    for (int i = 0; i < kDetailRows; ++i) {
        auto *row = new ElidedLabel(QString(), TextStyle::bodySmall, theme_color::muted(), this);
        row->setLeadingIcon(icons::info);
        // A long line wraps under itself rather than being cut: the path and
        // the profile name to two lines, the state and the last message to
        // three; beyond that the line ends in an ellipsis and the tooltip
        // holds it whole.
        row->setMaximumLines(i < 2 ? 2 : 3);
        details->addWidget(row);
        _details.append(row);
    }
    _body->addLayout(details, 1);

    _buttonHolder = new QWidget(this);
    auto *flow = new FlowLayout(_buttonHolder, 8, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    flow->setRowAlignment(Qt::AlignRight);
    // The order has to follow the numeric values of Button, because button() uses the value as an
    // index into the list filled from this table.
    const struct {
        Button which;
        char16_t icon;
    } buttons[] = {{Button::edit, icons::edit},
                   {Button::start, icons::play},
                   {Button::stop, icons::stop},
                   {Button::restart, icons::restart},
                   {Button::remove, icons::deleteIcon}};
    for (const auto &b : buttons) {
        auto *button = new AppActionButton(QString(), b.icon, nullptr, false, false, b.which == Button::remove,
                                           std::nullopt, _buttonHolder);
        flow->addWidget(button);
        _buttons.append(button);
    }
    _body->addWidget(_buttonHolder);
    // Sets an arrangement before the first resize event arrives; later widths come through
    // resizeEvent().
    _applyWidth(width() - 2 * kPadding);
}

// Works out the label and tooltip keys from the arguments alone; an empty tooltip key means no
// tooltip. For a discovered project, edit and remove keep their fixed tooltips whether or not the
// button is enabled.
ProjectCardButtonRule ProjectCard::buttonRule(Button which, bool discovered, bool enabled, bool heldByOwnState) {
    switch (which) {
    case Button::edit:
        if (discovered) {
            return {QStringLiteral("manage"), QStringLiteral("adoptDiscoveredProject")};
        }
        return {QStringLiteral("edit"), enabled ? QString() : QStringLiteral("stopBeforeEditing")};
    case Button::start:
        // A disabled Start claims that the project is running or busy only when its own state is
        // the cause. With enabled false and heldByOwnState false the tooltip key stays empty; with
        // enabled false and heldByOwnState true it is projectAlreadyRunningBusy.
        if (enabled || !heldByOwnState) {
            return {QStringLiteral("start"), QString()};
        }
        return {QStringLiteral("start"), QStringLiteral("projectAlreadyRunningBusy")};
    case Button::stop: return {QStringLiteral("stop"), enabled ? QString() : QStringLiteral("projectAlreadyStopped")};
    case Button::restart:
        return {QStringLiteral("restart"), enabled ? QString() : QStringLiteral("restartStableOnly")};
    case Button::remove:
        if (discovered) {
            return {QStringLiteral("remove"), QStringLiteral("discoveredRemoveDetail")};
        }
        return {QStringLiteral("remove"), enabled ? QString() : QStringLiteral("stopBeforeRemoving")};
    }
    // Reached only by a value outside the cases above, and gives empty keys.
    return {};
}

AppActionButton *ProjectCard::button(Button which) const { return _buttons.at(static_cast<int>(which)); }

// Sets the text and its tooltip together, and only when the text differs, so the tooltip holds the
// full line even where the row cuts it short.
void ProjectCard::_setDetail(int index, char16_t icon, const QString &text) {
    ElidedLabel *row = _details[index];
    row->setLeadingIcon(icon);
    if (row->text() != text) {
        row->setText(text);
        setPlainToolTip(row, text);
    }
}

// Tests isHidden() rather than isVisible(), so rows that sync() has shown count even while the
// card itself is not on screen. The two methods below select rows the same way, which keeps the
// three lists parallel.
QStringList ProjectCard::detailTexts() const {
    QStringList texts;
    for (const ElidedLabel *row : _details) {
        if (!row->isHidden()) {
            texts << row->text();
        }
    }
    return texts;
}

QList<ElidedLabel *> ProjectCard::detailViews() const {
    QList<ElidedLabel *> views;
    for (ElidedLabel *row : _details) {
        if (!row->isHidden()) {
            views << row;
        }
    }
    return views;
}

QList<char16_t> ProjectCard::detailIcons() const {
    QList<char16_t> glyphs;
    for (const ElidedLabel *row : _details) {
        if (!row->isHidden()) {
            glyphs << row->leadingIcon();
        }
    }
    return glyphs;
}

// Reads _discovered, so sync() has to store that before calling this. The discovered badge goes in
// at index 0 and the status badge is appended, which keeps their order whichever of them is made
// later.
void ProjectCard::_setBadges(const QString &statusLabel, TunnelPresenceState presence, bool positive) {
    auto *badges = static_cast<QHBoxLayout *>(_badgeHolder->layout());
    if (_discovered && _discoveredBadge == nullptr) {
        _discoveredBadge = new StatusBadge(localizedText(this, QStringLiteral("discovered")), icons::radar, false,
                                           std::nullopt, _badgeHolder);
        badges->insertWidget(0, _discoveredBadge);
    } else if (!_discovered && _discoveredBadge != nullptr) {
        delete _discoveredBadge;
        _discoveredBadge = nullptr;
    }
    // The status badge is replaced, not altered, when its label, presence or positive flag
    // changes; with all three unchanged the existing one stays.
    if (_status != nullptr && _statusLabel == statusLabel && _statusPresence == presence &&
        _statusPositive == positive) {
        return;
    }
    // Deleting the widget also takes it out of the layout, and on the first call the pointer is
    // null, which delete accepts.
    delete _status;
    _statusLabel = statusLabel;
    _statusPresence = presence;
    _statusPositive = positive;
    _status = new StatusBadge(statusLabel, presenceIcon(presence), positive, presenceStatusColor(presence),
                              _badgeHolder);
    badges->addWidget(_status);
}

// Stores the arguments first, since the badges, later button presses and a language change all
// read the members. It can be repeated at will, and must run again whenever the controller's
// answers may have changed.
void ProjectCard::sync(const ProjectProfile &project, bool discovered) {
    _project = project;
    _discovered = discovered;
    _synced = true;
    const AppController &c = *_controller;
    const std::optional<TunnelProfile> observed = c.observedProfileForProject(project);
    const ProjectRuntime runtime = c.runtimeFor(project);
    const ProjectPresence status = c.projectPresence(project);

    _name->setText(project.name());
    _setBadges(projectStatusWord(this, status, observed), status.state, status.positive());

    // Counts the rows used, so the loop below can hide the rest: a discovered project fills three
    // rows, another project four, as only the latter has an auto-start and restart line.
    int index = 0;
    _setDetail(index++, icons::folder,
               project.projectPath().isEmpty() ? localizedText(this, QStringLiteral("projectPathNotConfigured"))
                                               : project.projectPath());
    _setDetail(index++, icons::hub,
               localizedText(this, QStringLiteral("tunnelProfileLabel"),
                             {{QStringLiteral("profile"), project.tunnelProfile()}}));
    if (discovered) {
        _setDetail(index++, icons::radar, projectStatusLine(this, status, observed, runtime, c.clock()->now()));
    } else {
        const auto onOff = [this](bool value) {
            return localizedText(this, value ? QStringLiteral("on") : QStringLiteral("off"));
        };
        _setDetail(index++, icons::restart,
                   localizedText(this, QStringLiteral("autoStartRestartStatus"),
                                 {{QStringLiteral("autoStart"), onOff(project.autoStart())},
                                  {QStringLiteral("autoRestart"), onOff(project.autoRestart())}}));
        _setDetail(index++, icons::info, projectStatusLine(this, status, observed, runtime, c.clock()->now()));
    }
    // Shown or hidden only when that changes: a row hidden and shown again
    // is laid out and drawn again.
    for (int i = 0; i < int(_details.size()); ++i) {
        _details[i]->setVisible(i < index);
    }

    const std::pair<Button, bool> enabling[] = {
        {Button::edit, c.canEditProject(project)},       {Button::start, c.canStartProject(project)},
        {Button::stop, c.canStopProject(project)},       {Button::restart, c.canRestartProject(project)},
        {Button::remove, c.canRemoveProject(project)},
    };
    // Another command's busy mark, or a discovered profile no longer listed,
    // holds the buttons for a reason of no concern to the project itself.
    const bool heldByOwnState = (!c.busy() || c.isProjectBusy(project)) && (!discovered || observed);
    bool relabelled = false;
    for (const auto &[which, enabled] : enabling) {
        const ProjectCardButtonRule rule = buttonRule(which, discovered, enabled, heldByOwnState);
        AppActionButton *b = button(which);
        const QString label = localizedText(this, rule.labelKey);
        if (b->text() != label) {
            b->setText(label);
            b->updateGeometry();
            relabelled = true;
        }
        if (which == Button::edit) {
            b->setIcon(discovered ? icons::playlistAdd : icons::edit);
        }
        const Button pressed = which;
        // The action captures only which button it is; _run() looks up the project at the time of
        // the press, so it acts on the one from the latest sync.
        if (enabled) {
            b->setAction([this, pressed] { _run(pressed); });
        } else {
            b->setAction(nullptr);
        }
        const QString tooltip = rule.tooltipKey.isEmpty() ? QString() : localizedText(this, rule.tooltipKey);
        // The current tooltip is compared with the form plainToolTip() gives, not with the raw
        // text.
        if (b->toolTip() != plainToolTip(tooltip)) {
            b->setPlainToolTip(tooltip);
        }
    }
    // One invalidation after the loop covers all the relabelled buttons, so that the layout drops
    // its cached sizes.
    if (relabelled) {
        _buttonHolder->layout()->invalidate();
    }
}

// Works on local copies, so a sync() during the command or in a slot of the signal cannot change
// the project being handled. Edit and remove only emit a signal and leave the work to whoever is
// connected; the other three start a controller command.
void ProjectCard::_run(Button which) {
    const ProjectProfile project = _project;
    AppController *controller = _controller;
    switch (which) {
    case Button::edit: Q_EMIT editRequested(project); return;
    case Button::remove: Q_EMIT removeRequested(project); return;
    case Button::start:
        startCommand(this, [controller, project]() -> QCoro::Task<void> { co_await controller->startProject(project); });
        return;
    case Button::stop:
        startCommand(this, [controller, project]() -> QCoro::Task<void> { co_await controller->stopProject(project); });
        return;
    case Button::restart:
        startCommand(this,
                     [controller, project]() -> QCoro::Task<void> { co_await controller->restartProject(project); });
        return;
    }
}

// Takes the width inside the padding on both sides. At exactly kSideBySideMinWidth the buttons
// already move beside the details.
void ProjectCard::_applyWidth(int contentWidth) {
    const bool sideBySide = contentWidth >= kSideBySideMinWidth;
    // Resizes that stay on one side of the threshold end here, so the layout is not disturbed at
    // every step of a drag. The direction is checked as well as the flag, so the flag alone cannot
    // skip a needed change.
    if (sideBySide == _sideBySide && _body->direction() == (sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom)) {
        return;
    }
    _sideBySide = sideBySide;
    _body->setDirection(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    _body->setSpacing(sideBySide ? 18 : 14);
    // Beside the details the buttons are pinned to the top; below them the empty alignment lets
    // the holder take the full width, where its flow layout sets the buttons to the right.
    _body->setAlignment(_buttonHolder, sideBySide ? Qt::AlignTop : Qt::Alignment());
}

// Uses the size carried by the event, less the padding that the outer layout keeps on the left and
// right.
void ProjectCard::resizeEvent(QResizeEvent *event) {
    QFrame::resizeEvent(event);
    _applyWidth(event->size().width() - 2 * kPadding);
}

// A language change before the first sync() is passed on without a redraw, as there is no project
// to draw yet.
void ProjectCard::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange && _synced) {
        // Badges paint fixed labels: make them again in the new language.
        delete _discoveredBadge;
        // The pointer has to be null before sync() runs, because _setBadges() makes a discovered
        // badge only when there is none and would otherwise keep a deleted one.
        _discoveredBadge = nullptr;
        delete _status;
        _status = nullptr;
        sync(_project, _discovered);
    }
    QFrame::changeEvent(event);
}

} // namespace vendrel
