#pragma once

#include "ui_foundation/app_theme.h"
#include "models/manager_snapshot.h"
#include "models/tunnel_profile.h"
#include "services/settings/activity_preference_service.h"
#include "widgets/console_tail_state.h"
#include "widgets/console_text_marks.h"
#include "widgets/detailed_tail_source.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QAction;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QScrollBar;
class QScrollArea;
class QStackedWidget;

namespace vendrel {

class ActivityProfileTab;
class AppActionButton;
class AppController;
class ConsoleLogView;
class ConsoleStreamer;
class EmptyPanel;
class SectionHeader;

// The live console of one tunnel profile at a time, picked from a strip of
// profile tabs. Its text comes from the Serena log of the profile's project
// while that log can be read and keeps moving, else from the tunnel events
// the controller gathers; the last profile shown is remembered.
class ActivityPage : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kPrimeRetryMs = 5000;
    static constexpr qint64 kSerenaSilenceMs = 12000;
    static constexpr qsizetype kPreviewChars = 60000;

    // source: where the Serena log is read; the controller when none.
    explicit ActivityPage(AppController *controller, QWidget *parent = nullptr,
                          std::optional<DetailedTailSource> source = std::nullopt);
    ~ActivityPage() override;

    // The profiles shown: names trimmed, blank names left out, a repeated
    // name replacing the earlier profile, sorted by lower-cased name.
    static QList<TunnelProfile> listedProfiles(const std::optional<ManagerSnapshot> &snapshot);
    // What the tabs show of the profiles (a managed project's tunnel as its
    // card reads).
    static size_t uiSignature(const AppController &controller, const QList<TunnelProfile> &profiles);
    // At most the last 60,000 characters, starting at a line start.
    static QString recentPreview(const QString &text);

    // What the page shows, for the window and for tests.
    const std::optional<QString> &selectedProfileName() const { return _selected; }
    QString query() const;
    QStringList tabNames() const;
    ActivityProfileTab *tabFor(const QString &profileName) const;
    QString countText() const;
    bool noMatchShown() const;
    bool fallbackNoteShown() const;
    bool tailPrimed() const { return _tail.primed; }
    quint64 tailGeneration() const { return _tail.generation; }
    bool consoleShown() const;
    QString consoleText() const;
    ConsoleStreamer *streamer() const { return _streamer; }
    QLineEdit *searchField() const { return _search; }
    // The bar under the tabs, shown only when they overflow.
    QScrollBar *tabsScrollBar() const;
    AppActionButton *clearViewButton() const { return _clearView; }
    QScrollArea *tabStrip() const { return _strip; }
    QAction *searchIconAction() const { return _searchIcon; }
    QAction *clearSearchAction() const { return _clearSearch; }
    ConsoleLogView *consoleView() const { return _console; }
    // How often the page made its list of profiles from a snapshot.
    int listBuilds() const { return _listBuilds; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void _build();
    void _loadInitialProfile();
    void _selectProfile(const TunnelProfile &profile, bool rebuild = true);
    void _startNativeTail();
    void _stopNativeTail();
    QCoro::Task<void> _pollNativeTail(quint64 generation);
    void _handleControllerChanged();
    void _clearViewForShown();
    void _setQuery(const QString &query);
    bool _liveGate() const;
    // listedProfiles of the controller's snapshot, made again only when the
    // snapshot's list is another one: the 250 ms poll looks its profile up
    // without copying, trimming and sorting every profile.
    QList<TunnelProfile> _listed() const;
    // The listed profile of exactly that name; none for none.
    std::optional<TunnelProfile> _listedNamed(const std::optional<QString> &name) const;
    std::optional<TunnelProfile> _shownProfile(const QList<TunnelProfile> &profiles) const;
    // Rebuilds the tab strip and the rest.
    void _rebuild();
    // The parts that follow the streamer: note, console or empty panel,
    // the selected tab's stream state.
    void _refreshChrome();
    // After a tick: the shown tab's stream state, the rest only when the
    // console turned empty or not.
    void _refreshStream();
    void _centreSelectedTab();
    // Colours drawn into icons and the console's tones, for the current theme.
    void _applyTheme();
    // Every text in the current language (the window's language changed).
    void _retranslate();

    QPointer<AppController> _controller;
    std::shared_ptr<Clock> _clock;
    ActivityPreferenceService _preferences;
    DetailedTailSource _source;

    // Selection and sources.
    std::optional<QString> _selected;
    QString _query;
    size_t _signature = 0;
    // The snapshot's list the listed profiles were made from (held, so that
    // a list made later is never taken for it), the list, and each listed
    // name's place in it.
    mutable std::optional<QList<TunnelProfile>> _listedFrom;
    mutable QList<TunnelProfile> _listedProfiles;
    mutable QHash<QString, qsizetype> _listedIndex;
    mutable int _listBuilds = 0;

    // How far the tunnel text and Serena's log are shown.
    ConsoleTextMarks _marks;
    ConsoleTailState _tail;

    // Views.
    ConsoleStreamer *_streamer = nullptr;
    SectionHeader *_header = nullptr;
    AppActionButton *_clearView = nullptr;
    QLabel *_noProfile = nullptr;
    QLabel *_noteText = nullptr;
    QStackedWidget *_pickerStack = nullptr; // tabs or "no profile"
    QLineEdit *_search = nullptr;
    QAction *_searchIcon = nullptr;
    QAction *_clearSearch = nullptr;
    std::optional<ThemeBrightness> _themeApplied;
    QLabel *_count = nullptr;
    QStackedWidget *_stripStack = nullptr; // tabs or no-match row
    QScrollArea *_strip = nullptr;
    QHBoxLayout *_tabsRow = nullptr;
    QLabel *_noMatch = nullptr;
    QWidget *_fallbackNote = nullptr;
    QStackedWidget *_bodyStack = nullptr;
    EmptyPanel *_noProfilePanel = nullptr;
    EmptyPanel *_waitingPanel = nullptr;
    ConsoleLogView *_console = nullptr;
    // What _refreshChrome last showed: whether the console was empty, and
    // whose tab carries the stream state.
    bool _chromeShowedEmpty = true;
    std::optional<QString> _chromeShownProfile;
    // Tabs by profile name, kept while the page lives so a tab keeps its
    // look (and animation) across rebuilds.
    QHash<QString, QPointer<ActivityProfileTab>> _tabs;
};

} // namespace vendrel
