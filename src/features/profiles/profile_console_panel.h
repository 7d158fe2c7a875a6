#pragma once

#include "ui_foundation/app_theme.h"
#include "models/tunnel_profile.h"
#include "widgets/console_tail_state.h"
#include "widgets/console_text_marks.h"
#include "widgets/detailed_tail_source.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QLabel;
class QStackedWidget;

namespace vendrel {

class AppActionButton;
class AppController;
class ConsoleLogView;
class ConsoleStreamer;

// The live console of the profile the Profiles page shows: the whole console
// at first, then the Serena log of its project when it can be primed, else
// the tunnel events. A large or broken difference of the tunnel text starts
// it over. Its header shows the stream's state, Follow live and Clear.
class ProfileConsolePanel : public QWidget {
    Q_OBJECT
public:
    // A difference of the profile's console text larger than this starts over.
    static constexpr qsizetype kBootstrapChars = 6000;
    static constexpr qsizetype kBootstrapLineFeeds = 36;

    ProfileConsolePanel(AppController *controller, TunnelProfile profile, QWidget *parent = nullptr,
                        std::optional<DetailedTailSource> source = std::nullopt);
    ~ProfileConsolePanel() override;

    // New arguments from the page: the same controller and the same name
    // change nothing; anything else starts over with the new profile.
    void setArguments(AppController *controller, TunnelProfile profile);

    const TunnelProfile &profile() const { return _profile; }
    // The snapshot's version of the panel's profile (same lower-cased name).
    TunnelProfile currentProfile() const;

    bool tailPrimed() const { return _tail.primed; }
    quint64 tailGeneration() const { return _tail.generation; }
    int bootstraps() const { return _bootstraps; }
    QString statusText() const;
    QString consoleText() const;
    bool waitingShown() const;
    ConsoleStreamer *streamer() const { return _streamer; }
    ConsoleLogView *consoleView() const { return _console; }
    AppActionButton *followLiveButton() const { return _followLive; }
    AppActionButton *clearButton() const { return _clear; }
    // The colour the console is drawn on (it follows the theme).
    QColor consoleBackground() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void _build();
    void _bootstrap(const TunnelProfile &profile);
    void _startNativeTail(const TunnelProfile &profile);
    void _stopNativeTail();
    QCoro::Task<void> _primeAndPoll(TunnelProfile profile, quint64 generation);
    QCoro::Task<void> _pollNativeTail(quint64 generation);
    void _handleControllerChanged();
    void _clearView();
    void _resumeFollowTail();
    bool _liveGate() const;
    void _refreshHeader();
    void _applyTheme();

    QPointer<AppController> _controller;
    QMetaObject::Connection _listener;
    std::shared_ptr<Clock> _clock;
    DetailedTailSource _source;
    TunnelProfile _profile;

    // How far the tunnel text and Serena's log are shown.
    ConsoleTextMarks _marks;
    ConsoleTailState _tail;
    int _bootstraps = 0;

    ConsoleStreamer *_streamer = nullptr;
    QLabel *_status = nullptr;
    QColor _statusColor;
    AppActionButton *_followLive = nullptr;
    AppActionButton *_clear = nullptr;
    QStackedWidget *_body = nullptr;
    ConsoleLogView *_console = nullptr;
    QLabel *_waiting = nullptr;
    std::optional<ThemeBrightness> _themeApplied;
    bool _themeQueued = false; // a theme switch is to be applied
    QColor _background;
};

} // namespace vendrel
