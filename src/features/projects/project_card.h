#pragma once

#include "controllers/project_presence.h"
#include "models/project_profile.h"
#include "models/tunnel_profile.h"

#include <QFrame>
#include <QList>
#include <QString>

#include <optional>

class QBoxLayout;
class QLabel;

namespace vendrel {

class AppActionButton;
class AppController;
class ElidedLabel;
class StatusBadge;

// A card button's label and, when it has one, its tooltip (localisation
// keys; an empty tooltip key: none).
struct ProjectCardButtonRule {
    QString labelKey;
    QString tooltipKey;
};

// One project of the Projects page: its name and badges, detail rows, and
// the Edit (Manage) / Start / Stop / Restart / Remove buttons. Its badge and
// status line show the controller's one judgement of the project's state
// (AppController::projectPresence) in the card's words. The page keeps
// one card per project id and gives it the project again at each change
// notification; the card updates its views in place.
class ProjectCard : public QFrame {
    Q_OBJECT
public:
    // From this content width the buttons stand beside the details.
    static constexpr int kSideBySideMinWidth = 900;
    static constexpr int kPadding = 18;

    enum class Button { edit, start, stop, restart, remove };

    ProjectCard(AppController *controller, QWidget *parent = nullptr);

    // The label and tooltip of a button of a managed or discovered project,
    // enabled or not. heldByOwnState: what disables the button is the
    // project's own state (its processes, its profile, a command of its
    // own), not another command or a discovered profile gone from the list;
    // Start's tooltip names only the former.
    static ProjectCardButtonRule buttonRule(Button which, bool discovered, bool enabled, bool heldByOwnState = true);

    // Reads the project's state from the controller.
    void sync(const ProjectProfile &project, bool discovered);

    const ProjectProfile &project() const { return _project; }
    bool isDiscovered() const { return _discovered; }
    AppActionButton *button(Button which) const;
    QLabel *nameLabel() const { return _name; }
    StatusBadge *statusBadge() const { return _status; }
    StatusBadge *discoveredBadge() const { return _discoveredBadge; }
    // The texts of the detail rows, top to bottom.
    QStringList detailTexts() const;
    QList<char16_t> detailIcons() const;
    // The views of the rows shown, top to bottom.
    QList<ElidedLabel *> detailViews() const;
    bool buttonsBesideDetails() const { return _sideBySide; }

Q_SIGNALS:
    // The card asks the page to open the editor or the remove confirmation.
    void editRequested(const ProjectProfile &project);
    void removeRequested(const ProjectProfile &project);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _setDetail(int index, char16_t icon, const QString &text);
    void _setBadges(const QString &statusLabel, TunnelPresenceState presence, bool positive);
    void _applyWidth(int contentWidth);
    void _run(Button which);

    AppController *_controller;
    ProjectProfile _project;
    bool _discovered = false;
    bool _synced = false;
    bool _sideBySide = false;
    QBoxLayout *_body;
    QLabel *_name;
    QWidget *_badgeHolder;
    StatusBadge *_discoveredBadge = nullptr;
    StatusBadge *_status = nullptr;
    // What the status badge shows, to rebuild it only when that changes.
    QString _statusLabel;
    std::optional<TunnelPresenceState> _statusPresence;
    bool _statusPositive = false;
    // Each row one view: its icon leads its text.
    QList<ElidedLabel *> _details;
    QWidget *_buttonHolder;
    QList<AppActionButton *> _buttons;
};

} // namespace vendrel
