#pragma once

#include "ui_foundation/app_theme.h"
#include "features/shell/manager_shell.h"
#include "models/app_preferences.h"
#include "platform/system_color_scheme.h"

#include <QPointer>
#include <QWidget>

#include <optional>

namespace vendrel {

class AppController;
class OverlayHost;

// The root of the interface and the main window's central widget. It
// decides what applies to every screen: the language scope and the theme
// (light, dark, or the desktop's brightness for "system"), and hosts the
// window shell and the in-window dialogs. It listens to the controller but
// re-themes or re-translates only when the theme preference or the language
// differs from its copy; every other notification is left to the shell and
// the pages.
//
class VendrelApp : public QWidget {
    Q_OBJECT
public:
    static constexpr int kThemeFadeMs = 200;
    // How long the message that a language has no font stays.
    static constexpr int kMissingFontNoticeMs = 15000;

    explicit VendrelApp(AppController *controller, SystemColorSchemeSource *systemScheme = nullptr,
                        QWidget *parent = nullptr);
    ~VendrelApp() override;

    // Gives the root another controller: stops listening to the old one,
    // copies both values from the new one and listens to it. The same
    // controller again changes nothing.
    void setController(AppController *controller);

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

protected:
    bool event(QEvent *event) override;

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
    ThemeBrightness _resolveBrightness() const;
    void _applyTheme(bool animated);
    void _applyLanguage();
    void _reportMissingFont();
    void _markScope();
    void _crossFade();

    Settings _read() const;

    QPointer<AppController> _controller;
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
