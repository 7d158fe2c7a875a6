#pragma once

#include "models/app_preferences.h"
#include "models/update_status.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>
#include <utility>

class QLabel;
class QToolButton;

namespace vendrel {

class AppActionButton;
class AppController;
class BusySpinner;
class ElidedLabel;
class LiveTokenCounter;

// What the top bar's update control shows for an update state.
struct UpdateControlLook {
    enum class Action { none, download, apply };
    QString label;
    char16_t icon = 0;     // 0: a small spinner in its place
    Action action = Action::none;
    bool enabled = false;
    QString tooltip;
};

// The control for a phase, or none when the phase has no control. wide:
// a labelled button (tooltip: the update message), else an icon button
// (tooltip: the label). Ready while AI is active: disabled, and the tooltip
// says why.
// Texts in the language of the context's scope.
std::optional<UpdateControlLook> updateControlLook(const QObject *context, const UpdateStatus &status,
                                                   bool applyBlocked, bool wide);

// The bar along the top of the shell: the product name, the live token
// counter (from 1000 px), the busy spinner, the update control, the
// language and appearance menus and the version.
class ShellTopBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCounterMinWidth = 1000;
    static constexpr int kLabelledUpdateMinWidth = 860;
    static constexpr int kHeight = 64;

    explicit ShellTopBar(AppController *controller, QWidget *parent = nullptr);

    // Reads the controller again; windowWidth decides what fits.
    void sync(int windowWidth);

    LiveTokenCounter *counter() const { return _counter; }
    BusySpinner *spinner() const { return _spinner; }
    AppActionButton *updateButton() const { return _update; }
    QToolButton *languageButton() const { return _languageButton; }
    QToolButton *appearanceButton() const { return _appearanceButton; }
    ElidedLabel *versionLabel() const { return _version; }
    const std::optional<UpdateControlLook> &updateLook() const { return _updateLook; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void _syncUpdateControl(bool wide);
    void _syncMenus();
    void _retranslate();
    void _restyle();

    AppController *_controller;
    int _windowWidth = 0;
    ElidedLabel *_title;
    LiveTokenCounter *_counter;
    BusySpinner *_spinner;
    AppActionButton *_update = nullptr;
    BusySpinner *_updateSpinner = nullptr;
    std::optional<UpdateControlLook> _updateLook;
    std::optional<bool> _updateWide;
    QToolButton *_languageButton;
    QToolButton *_appearanceButton;
    ElidedLabel *_version;
    std::optional<AppLanguage> _menuLanguage;
    std::optional<ThemePreference> _menuTheme;
    // The icons the two menu buttons show (glyph and colour).
    QColor _languageIconColor;
    std::optional<std::pair<char16_t, QColor>> _appearanceIcon;
};

} // namespace vendrel
