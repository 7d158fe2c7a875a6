#pragma once

#include "models/project_profile.h"

#include <QHash>
#include <QList>
#include <QWidget>

class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace vendrel {

class AppActionButton;
class AppController;
class EmptyPanel;
class OwnershipStrip;
class ProjectCard;
class SectionHeader;

// The Projects section: a header with New MCP project and Import folder,
// the ownership strip, and one card per project (managed, then
// discovered). It follows the controller's change notifications; a card is
// kept for its project id and updated in place.
class ProjectsPage : public QWidget {
    Q_OBJECT
public:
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

    // Asks to remove the project after the confirmation (as the card's
    // Remove does).
    void confirmRemove(const ProjectProfile &project);

protected:
    void changeEvent(QEvent *event) override;

private:
    void _sync();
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
    QHash<QString, ProjectCard *> _cards;
    QList<ProjectCard *> _order;
};

} // namespace vendrel
