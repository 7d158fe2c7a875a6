#pragma once

#include "features/profiles/profile_action_buttons.h"
#include "models/manager_snapshot.h"
#include "widgets/detailed_tail_source.h"
#include "widgets/show_more_row.h"

#include <QPointer>
#include <QSet>
#include <QWidget>

#include <optional>

class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace vendrel {

class AppActionButton;
class AppController;
class CompactProfileCard;
class ElidedLabel;
class EmptyPanel;
class ProfileConsolePanel;
class ProfileLastActivityChip;
class ProfileListRow;
class SelectableLabel;
class StatusBadge;

// Every tunnel profile tunnel-client lists, with its presence, fields,
// actions and live console: a list beside the selected profile's detail on a
// wide body, expandable cards on a narrow one. A long list is shown
// kProfilesPerPage entries at a time, with a note of how many are shown and
// Show more under the last one; new entries are made kProfilesPerSlice at a
// time. It listens to the controller
// itself and updates its views in place only when what it shows changed; the
// enabling of its buttons follows every notification. Rows and cards come
// and go only with the profiles; the body is made anew only when it changes
// form (no profile, wide, narrow) or language.
class ProfilesPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideBreakpoint = 980;
    static constexpr int kListWidth = 330;
    // The project folder's field, and the narrower ones beside it (health
    // address, tunnel id, PID): at the default window size all four stand in
    // one row.
    static constexpr int kInfoWidth = 250;
    static constexpr int kShortInfoWidth = 116;
    static constexpr int kProfilesPerPage = 50;
    static constexpr int kProfilesPerSlice = 10;

    // source: where the console panel reads Serena's log; the controller
    // when none.
    explicit ProfilesPage(AppController *controller, QWidget *parent = nullptr,
                          std::optional<DetailedTailSource> source = std::nullopt);
    ~ProfilesPage() override;

    // One hash over what the page shows of the controller's state: the
    // number of profiles, the first `shown` of them and the one named
    // `selected`.
    static size_t uiSignature(const AppController &controller, qsizetype shown,
                              const std::optional<QString> &selected);
    // The tunnel's process id as shown: the one the supervisor keeps for
    // the profile's managed project while its tunnel is active, else the
    // one the profile listing found.
    static std::optional<qint64> shownTunnelPid(const AppController &controller, const TunnelProfile &profile);

    const std::optional<QString> &selectedProfileName() const { return _selected; }
    bool isWide() const { return _wide; }
    // How often the views were brought up to date.
    int rebuilds() const { return _rebuilds; }
    // The wide list's rows and the narrow body's cards, in order.
    const QList<ProfileListRow *> &listRows() const { return _listRows; }
    const QList<CompactProfileCard *> &compactCards() const { return _cards; }
    ProfileConsolePanel *consolePanel() const;
    const ProfileActionButtons &actionButtons() const { return _buttons; }
    // The wide detail's badge and the line under the profile's name.
    StatusBadge *detailBadge() const { return _detail.status; }
    ElidedLabel *detailPresence() const { return _detail.presence; }
    QWidget *body() const { return _body; }
    // Under the list or the cards while some profiles are not shown.
    ShowMoreRow *moreRow() const { return _more; }
    // Selects a profile as a tap on its row does.
    void selectProfile(const QString &name);

Q_SIGNALS:
    // "New MCP project" was pressed.
    void newProjectRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    enum class BodyForm { none, empty, wide, compact };
    // The selected profile's card in the wide body.
    struct DetailViews {
        ElidedLabel *name = nullptr;
        ElidedLabel *presence = nullptr;
        ProfileLastActivityChip *activity = nullptr;
        StatusBadge *status = nullptr;
        QList<AppActionButton *> actions;
        SelectableLabel *project = nullptr;
        SelectableLabel *health = nullptr;
        ElidedLabel *tunnelId = nullptr;
        SelectableLabel *pid = nullptr;
    };

    void _build();
    void _rebuild();
    void _retranslate();
    void _handleControllerChanged();
    size_t _uiSignature() const;
    // Shows the next page of profiles.
    void _showMore();
    void _updateMore(qsizetype total);
    ShowMoreRow *_makeMoreRow(QWidget *parent);
    QList<TunnelProfile> _profiles() const;
    // The selection rule: the stored name exactly, else the first profile
    // (whose name is then stored).
    std::optional<TunnelProfile> _selectedProfile(const QList<TunnelProfile> &profiles);
    // Drops the body's views; the next update makes them for its form.
    void _dropContent();
    QWidget *_makeWide(const TunnelProfile &selected);
    QWidget *_makeDetail(const TunnelProfile &profile, QWidget *parent);
    QWidget *_makeCompact();
    void _updateEmpty();
    void _updateList(const QList<TunnelProfile> &profiles, const TunnelProfile &selected);
    void _updateDetail(const TunnelProfile &profile);
    void _updateCompact(const QList<TunnelProfile> &profiles);
    void _refreshHeaderButtons();
    // Keeps the detail at least as tall as its card at this width and the
    // console panel's minimum.
    void _fitDetail(int width);

    QPointer<AppController> _controller;
    std::optional<DetailedTailSource> _source;
    std::optional<QString> _selected;
    size_t _signature = 0;
    bool _wide = false;
    int _rebuilds = 0;
    QSet<QString> _expanded;

    AppActionButton *_newProject = nullptr;
    AppActionButton *_refresh = nullptr;
    QWidget *_body = nullptr;
    QVBoxLayout *_bodyLayout = nullptr;
    QWidget *_content = nullptr;
    BodyForm _form = BodyForm::none;
    EmptyPanel *_emptyPanel = nullptr;
    QVBoxLayout *_listLayout = nullptr;
    QList<ProfileListRow *> _listRows;
    QList<QWidget *> _dividers;
    DetailViews _detail;
    QVBoxLayout *_cardLayout = nullptr;
    QList<CompactProfileCard *> _cards;
    // Profiles shown at most; the row under them while some are not.
    int _limit = kProfilesPerPage;
    QPointer<ShowMoreRow> _more;
    // Makes the next slice of entries.
    QTimer *_growth = nullptr;
    QPointer<ProfileConsolePanel> _panel;
    QPointer<QScrollArea> _detailScroll;
    QPointer<QWidget> _detailCard;
    static constexpr int kDetailSpacing = 14;
    ProfileActionButtons _buttons;
};

} // namespace vendrel
