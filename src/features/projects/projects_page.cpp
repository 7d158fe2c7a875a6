/*
 * Shows the managed projects as a scrolling list of cards, or a panel when there are none, with
 * commands to create, import, edit and remove them. Each controller notification runs _sync, which
 * matches the existing cards to the current projects by id. Long lists are built in slices: _sync
 * makes the first new cards and a zero-delay timer has _showMoreCards add the others. Both share
 * _projects, _order and _limit, and depend on the cards shown being the leading part of _projects.
 */
#include "features/projects/projects_page.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/folder_picker.h"
#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "features/projects/ownership_strip.h"
#include "features/projects/project_card.h"
#include "features/projects/project_dialogs.h"
#include "features/projects/remove_project_dialog.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/elided_label.h"
#include "widgets/empty_panel.h"
#include "widgets/focus_ring.h"
#include "widgets/list_growth.h"
#include "widgets/material_icons.h"
#include "widgets/section_header.h"
#include "widgets/show_more_row.h"

#include <QEvent>
#include <QLabel>
#include <QSet>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace vendrel {

// Widgets are created with empty texts that _retranslate fills in, so the wording is set in one
// place for start-up and for a language change. Both it and _sync need the whole tree built first.
ProjectsPage::ProjectsPage(AppController *controller, QWidget *parent) : QWidget(parent), _controller(controller) {
    setObjectName(QStringLiteral("page-projects"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    _newProject = new AppActionButton(QString(), icons::add, nullptr, true);
    _import = new AppActionButton(QString(), icons::folderUpload, nullptr, false);
    _header = new SectionHeader(QString(), QString(), {_newProject, _import}, this);
    column->addWidget(_header);
    _strip = new OwnershipStrip(controller, this);
    column->addWidget(_strip);

    _body = new QStackedWidget(this);
    _empty = new EmptyPanel(icons::folderCopy, QString(), QString(), _body);
    _body->addWidget(_empty);
    _scroll = new QScrollArea(_body);
    FocusRing::add(_scroll);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *listHost = new QWidget(_scroll);
    listHost->setObjectName(QStringLiteral("projectList"));
    // Grown at its foot as cards are added (list_growth.h): the cards shown
    // above are not drawn again.
    listHost->setAttribute(Qt::WA_StaticContents);
    _list = new QVBoxLayout(listHost);
    _list->setContentsMargins(0, 0, 0, 0);
    _list->setSpacing(12);
    // This row and the stretch after it stay at the foot of the layout: cards are inserted at
    // their own list position, which is always in front of them.
    _more = new ShowMoreRow(QStringLiteral("projectsShownOfTotal"), 1,
                            [this] {
                                _limit += kCardsPerPage;
                                _showMoreCards();
                            },
                            listHost);
    _list->addWidget(_more);
    _list->addStretch(1);
    _scroll->setWidget(listHost);
    _body->addWidget(_scroll);
    column->addWidget(_body, 1);

    // An interval of zero fires once control is back in the event loop, so input and painting get
    // a turn between slices.
    _growth = new QTimer(this);
    _growth->setSingleShot(true);
    _growth->setInterval(0);
    connect(_growth, &QTimer::timeout, this, &ProjectsPage::_showMoreCards);

    _retranslate();
    _sync();
    connect(controller, &AppController::changed, this, &ProjectsPage::_sync);
}

ElidedLabel *ProjectsPage::shownNote() const { return _more->note(); }

AppActionButton *ProjectsPage::showMoreButton() const { return _more->button(); }

bool ProjectsPage::showsEmptyPanel() const { return _body->currentWidget() == _empty; }

// Brings the whole page in line with the controller. Cards are reused by project id, so a project
// that stays on show keeps its widget and just receives new data.
void ProjectsPage::_sync() {
    AppController *controller = _controller;
    const bool busy = controller->busy();
    // While the controller is busy the buttons get an empty action, so no second command can be
    // started from them.
    _newProject->setAction(busy ? std::function<void()>() : std::function<void()>([this, controller] {
        startCommand(this, [this, controller]() -> QCoro::Task<void> {
            co_await openNewMcpProjectDialog(this, controller);
        });
    }));
    _import->setAction(busy ? std::function<void()>() : std::function<void()>([this] { _importFolder(); }));
    _strip->sync();

    const QList<ProjectProfile> projects = controller->effectiveProjects();
    QSet<QString> ids;
    QHash<QString, ProjectCard *> kept;
    QList<ProjectCard *> order;
    QList<QWidget *> made;
    bool pending = false;
    _projects.clear();
    for (const ProjectProfile &project : projects) {
        if (ids.contains(project.id())) {
            continue; // one card per id
        }
        ids.insert(project.id());
        _projects.append(project);
        if (order.size() >= _limit) {
            continue; // counted, not shown
        }
        // Taking the card out of _cards marks it as still wanted; whatever remains there after the
        // loop has no place in the list any more.
        ProjectCard *card = _cards.take(project.id());
        if (card == nullptr) {
            // New cards at the end of the list come a slice at a time.
            if (made.size() >= kCardsPerSlice && _cards.isEmpty()) {
                pending = true;
                continue;
            }
            card = _makeCard();
            made.append(card);
        }
        card->sync(project, controller->isDiscoveredProject(project));
        kept.insert(project.id(), card);
        order.append(card);
    }
    // These belong to projects that have gone or that now fall beyond _limit.
    for (ProjectCard *gone : std::as_const(_cards)) {
        _list->removeWidget(gone);
        delete gone;
    }
    _cards = kept;
    if (order != _order) {
        // Moves just the cards that are out of place. With A and B laid out and D, A, B wanted, D
        // is inserted at 0, after which A and B already match and are left alone.
        for (int i = 0; i < order.size(); ++i) {
            QLayoutItem *item = _list->itemAt(i);
            if (item == nullptr || item->widget() != order[i]) {
                _list->removeWidget(order[i]);
                _list->insertWidget(i, order[i]);
            }
        }
        _order = order;
    }
    showAddedViews(_list, made);
    if (pending) {
        _growth->start();
    }
    _syncMore();
    _body->setCurrentWidget(_order.isEmpty() ? static_cast<QWidget *>(_empty) : _scroll);
}

// Adds the next slice and rearms the timer while more are due. If 4 cards stand, 11 are due and a
// slice held 5, this pass would add 5 and the next one the last 2.
void ProjectsPage::_showMoreCards() {
    // The cards shown stand as the last notification left them: only the
    // ones added are made, read and laid out, a slice at a time with the
    // event loop served between slices, from the list of that notification
    // (the next one brings the page up to date as a whole).
    const qsizetype from = _order.size();
    // The limit grows by whole pages and can exceed the number of projects, so it is capped here.
    const qsizetype upTo = std::min<qsizetype>(_limit, _projects.size());
    if (from >= upTo) {
        _syncMore();
        return;
    }
    const QList<ProjectProfile> added = _projects.mid(from, std::min<qsizetype>(kCardsPerSlice, upTo - from));
    if (from + added.size() < upTo) {
        // Can be armed before the cards are made, as the timer cannot fire until this method has
        // returned to the event loop.
        _growth->start();
    }
    QList<QWidget *> made;
    for (const ProjectProfile &project : std::as_const(added)) {
        ProjectCard *card = _makeCard();
        card->sync(project, _controller->isDiscoveredProject(project));
        _cards.insert(project.id(), card);
        // The number of cards already placed is also the index just behind the last one, directly
        // in front of the show-more row.
        _list->insertWidget(int(_order.size()), card);
        _order.append(card);
        made.append(card);
    }
    showAddedViews(_list, made);
    _syncMore();
}

// The card comes back without project data and outside the layout; the caller must sync it, insert
// it and record it in _cards and _order.
ProjectCard *ProjectsPage::_makeCard() {
    auto *card = new ProjectCard(_controller, _list->parentWidget());
    connect(card, &ProjectCard::editRequested, this, &ProjectsPage::_edit);
    connect(card, &ProjectCard::removeRequested, this, &ProjectsPage::confirmRemove);
    return card;
}

void ProjectsPage::_syncMore() {
    // The cards still to come in the next slices count as shown.
    const int total = projectCount();
    // The smaller value is taken so that a short list does not claim more shown than it has: a
    // limit of 20 with 7 projects counts as 7 of 7.
    _more->setCounts(std::min(_limit, total), total, kCardsPerPage);
}

void ProjectsPage::_importFolder() {
    AppController *controller = _controller;
    QPointer<ProjectsPage> self(this);
    startCommand(this, [self, controller]() -> QCoro::Task<void> {
        const std::optional<QString> folder = co_await pickFolder(self.data());
        // The page may have been closed while the folder picker was open, so it is checked along
        // with a cancelled choice before it serves as the editor's context.
        if (!folder || !self) {
            co_return;
        }
        co_await openProjectEditor(self.data(), controller, std::nullopt, *folder);
    });
}

void ProjectsPage::_edit(const ProjectProfile &project) {
    AppController *controller = _controller;
    // The project is captured by value, because the signal's reference need not outlive the time
    // the editor is open.
    startCommand(this, [this, controller, project]() -> QCoro::Task<void> {
        co_await openProjectEditor(this, controller, project);
    });
}

// Whether the project is discovered is settled before the question is asked, and the answer is
// acted on through the controller and a copy of the project, so that last step does not touch the
// page.
void ProjectsPage::confirmRemove(const ProjectProfile &project) {
    AppController *controller = _controller;
    QPointer<ProjectsPage> self(this);
    const bool discovered = controller->isDiscoveredProject(project);
    startCommand(this, [self, controller, project, discovered]() -> QCoro::Task<void> {
        const bool remove = co_await confirmProjectRemoval(self.data(), project.name(), discovered);
        if (!remove) {
            co_return;
        }
        co_await controller->removeProject(project);
    });
}

void ProjectsPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    }
    QWidget::changeEvent(event);
}

void ProjectsPage::_retranslate() {
    _header->titleLabel()->setText(localizedText(this, QStringLiteral("managedProjects")));
    _scroll->setAccessibleName(localizedText(this, QStringLiteral("managedProjects")));
    _header->setSubtitle(localizedText(this, QStringLiteral("managedProjectsSubtitle")));
    _newProject->setText(localizedText(this, QStringLiteral("newMcpProject")));
    _import->setText(localizedText(this, QStringLiteral("importFolder")));
    // The new text can need a different width, so the layout is told to ask the buttons for their
    // size again.
    _newProject->updateGeometry();
    _import->updateGeometry();
    _empty->titleLabel()->setText(localizedText(this, QStringLiteral("noManagedProjects")));
    _empty->detailLabel()->setText(localizedText(this, QStringLiteral("createOrImportProject")));
    // The strip and the show-more row are refreshed through their normal update calls, so a
    // language change reaches them without waiting for the controller's next notification.
    _strip->sync();
    _syncMore();
}

} // namespace vendrel
