#pragma once

#include "app/app_theme.h"
#include "features/shell/manager_shell.h"
#include "models/app_preferences.h"
#include "platform/system_color_scheme.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

namespace vendrel {

class OverlayHost;

// The root of the interface and the main window's central widget. It
// decides what applies to every screen: the language scope and the theme
// (light, dark, or the desktop's brightness for "system"), and hosts the
// window shell and the in-window dialogs. It listens to the controller but
// re-themes or re-translates only when the theme preference or the language
// differs from its copy; every other notification is left to the shell and
// the pages.
//
// The controller is any change-notifying object with themePreference(),
// language() and a changed() signal (the application controller).
class VendrelApp : public QWidget {
    Q_OBJECT
public:
    static constexpr int kThemeFadeMs = 200;

    template <typename Controller>
    explicit VendrelApp(Controller *controller, SystemColorSchemeSource *systemScheme = nullptr,
                        QWidget *parent = nullptr)
        : QWidget(parent) {
        _init(systemScheme);
        setController(controller);
    }
    ~VendrelApp() override;

    // Gives the root another controller: stops listening to the old one,
    // copies both values from the new one and listens to it. The same
    // controller again changes nothing.
    template <typename Controller>
    void setController(Controller *controller) {
        if (controller == nullptr || controller == _controller.data()) {
            return;
        }
        _attach(controller, [controller] { return Settings{controller->themePreference(), controller->language()}; },
                [controller](QWidget *parent) { return new ManagerShell(controller, parent); });
        QObject::connect(controller, &Controller::changed, this, &VendrelApp::_handleControllerChanged);
    }

    ThemePreference themePreference() const { return _themePreference; }
    AppLanguage language() const { return _language; }
    ThemeBrightness brightness() const { return _brightness; }
    // "en", "th" or "zh".
    QString localeCode() const { return AppLanguageInfo::code(_language); }
    ManagerShell *shell() const { return _shell; }
    OverlayHost *overlayHost() const { return _overlay; }

    // How often the root re-themed and re-translated since it was made (the
    // first build counts once each).
    int themeBuilds() const { return _themeBuilds; }
    int languageBuilds() const { return _languageBuilds; }

    // The brightness "system" gives for a desktop scheme and the desktop's
    // own palette (its window colour's lightness when there is no scheme).
    static ThemeBrightness systemBrightness(SystemColorScheme scheme, const QPalette &desktopPalette);

Q_SIGNALS:
    void themeChanged(ThemeBrightness brightness);
    void languageChanged(AppLanguage language);

private Q_SLOTS:
    void _handleControllerChanged();
    void _handleSystemSchemeChanged();

private:
    struct Settings {
        ThemePreference theme;
        AppLanguage language;
    };
    void _init(SystemColorSchemeSource *systemScheme);
    void _attach(QObject *controller, std::function<Settings()> read,
                 const std::function<ManagerShell *(QWidget *)> &makeShell);
    ThemeBrightness _resolveBrightness() const;
    void _applyTheme(bool animated);
    void _applyLanguage();
    void _crossFade();

    QPointer<QObject> _controller;
    std::function<Settings()> _read;
    SystemColorSchemeSource *_systemScheme = nullptr;
    ThemePreference _themePreference = ThemePreference::system;
    AppLanguage _language = AppLanguage::english;
    std::optional<ThemeBrightness> _appliedBrightness;
    ThemeBrightness _brightness = ThemeBrightness::light;
    ManagerShell *_shell = nullptr;
    OverlayHost *_overlay = nullptr;
    int _themeBuilds = 0;
    int _languageBuilds = 0;
};

} // namespace vendrel
