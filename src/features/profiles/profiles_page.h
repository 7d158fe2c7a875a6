#pragma once

#include "features/profiles/profile_action_buttons.h"
#include "models/manager_snapshot.h"
#include "widgets/detailed_tail_source.h"

#include <QPointer>
#include <QSet>
#include <QWidget>

#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace vendrel {

class AppActionButton;
class AppController;
class ProfileConsolePanel;

// Every tunnel profile tunnel-client lists, with its presence, fields,
// actions and live console: a list beside the selected profile's detail on a
// wide body, expandable cards on a narrow one. It listens to the controller
// itself and rebuilds only when what it shows changed; the enabling of its
// buttons follows every notification.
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

    // source: where the console panel reads Serena's log; the controller
    // when none.
    explicit ProfilesPage(AppController *controller, QWidget *parent = nullptr,
                          std::optional<DetailedTailSource> source = std::nullopt);
    ~ProfilesPage() override;

    // One hash over what the page shows of the controller's state.
    static size_t uiSignature(const AppController &controller);
    // The tunnel's process id as shown: the one the supervisor keeps for
    // the profile's managed project while its tunnel is active, else the
    // one the profile listing found.
    static std::optional<qint64> shownTunnelPid(const AppController &controller, const TunnelProfile &profile);

    const std::optional<QString> &selectedProfileName() const { return _selected; }
    bool isWide() const { return _wide; }
    int rebuilds() const { return _rebuilds; }
    ProfileConsolePanel *consolePanel() const;
    const ProfileActionButtons &actionButtons() const { return _buttons; }
    QWidget *body() const { return _body; }
    // Selects a profile as a tap on its row does.
    void selectProfile(const QString &name);

Q_SIGNALS:
    // "New MCP project" was pressed.
    void newProjectRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _build();
    void _rebuild();
    void _retranslate();
    void _handleControllerChanged();
    QList<TunnelProfile> _profiles() const;
    // The selection rule: the stored name exactly, else the first profile
    // (whose name is then stored).
    std::optional<TunnelProfile> _selectedProfile(const QList<TunnelProfile> &profiles);
    QWidget *_buildWide(const QList<TunnelProfile> &profiles, const TunnelProfile &selected);
    QWidget *_buildDetail(const TunnelProfile &profile, QWidget *parent);
    QWidget *_buildCompact(const QList<TunnelProfile> &profiles);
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
    QPointer<ProfileConsolePanel> _panel;
    QPointer<QScrollArea> _detailScroll;
    QPointer<QWidget> _detailCard;
    static constexpr int kDetailSpacing = 14;
    ProfileActionButtons _buttons;
};

} // namespace vendrel
