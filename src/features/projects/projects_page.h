#pragma once

#include "models/project_profile.h"
#include "widgets/show_more_row.h"

#include <QHash>
#include <QList>
#include <QWidget>

class QScrollArea;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace vendrel {

class AppActionButton;
class AppController;
class ElidedLabel;
class EmptyPanel;
class OwnershipStrip;
class ProjectCard;
class SectionHeader;

// The Projects section: a header with New MCP project and Import folder,
// the ownership strip, and one card per project (managed, then
// discovered). It follows the controller's change notifications; a card is
// kept for its project id and updated in place. A long list is shown
// kCardsPerPage cards at a time: a note under the last card says how many
// are shown, and Show more adds the next ones. New cards are made
// kCardsPerSlice at a time, the event loop served between slices.
class ProjectsPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCardsPerPage = 50;
    static constexpr int kCardsPerSlice = 5;

    explicit ProjectsPage(AppController *controller, QWidget *parent = nullptr);

    AppActionButton *newProjectButton() const { return _newProject; }
    AppActionButton *importButton() const { return _import; }
    OwnershipStrip *ownershipStrip() const { return _strip; }
    EmptyPanel *emptyPanel() const { return _empty; }
    bool showsEmptyPanel() const;
    // The cards in list order.
    QList<ProjectCard *> cards() const { return _order; }
    ProjectCard *card(const QString &projectId) const { return _cards.value(projectId); }
    QScrollArea *scrollArea() const { return _scroll; }
    // Under the cards while some projects are not shown: the note and Show more.
    ShowMoreRow *moreRow() const { return _more; }
    ElidedLabel *shownNote() const;
    AppActionButton *showMoreButton() const;
    // How many projects the list holds, shown or not.
    int projectCount() const { return int(_projects.size()); }

    // Asks to remove the project after the confirmation (as the card's
    // Remove does).
    void confirmRemove(const ProjectProfile &project);

protected:
    void changeEvent(QEvent *event) override;

private:
    void _sync();
    void _syncMore();
    // Adds the cards up to the shown count after the ones shown.
    void _showMoreCards();
    ProjectCard *_makeCard();
    void _retranslate();
    void _importFolder();
    void _edit(const ProjectProfile &project);

    AppController *_controller;
    SectionHeader *_header;
    AppActionButton *_newProject;
    AppActionButton *_import;
    OwnershipStrip *_strip;
    QStackedWidget *_body;
    EmptyPanel *_empty;
    QScrollArea *_scroll;
    QVBoxLayout *_list;
    ShowMoreRow *_more;
    // Makes the next slice of cards.
    QTimer *_growth;
    QHash<QString, ProjectCard *> _cards;
    QList<ProjectCard *> _order;
    // The projects as the last notification left them, one per id: the
    // slices still to come make their cards from these, without reading
    // the controller's whole list again for each slice; how many there are
    // is how many the list holds.
    QList<ProjectProfile> _projects;
    // Cards shown at most.
    int _limit = kCardsPerPage;
};

} // namespace vendrel
