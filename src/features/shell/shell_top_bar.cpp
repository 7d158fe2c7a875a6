/*
 * Keeps the shell's top bar in step with the controller. sync() reads the controller's state and
 * hands it to the update control and the two menus, which remember what they last showed and are
 * rebuilt when that differs. Choices made in the bar travel the other way, as commands started on
 * the controller, and the bar shows their outcome when it next reads the controller. Language and
 * palette changes arrive as Qt events instead; their handlers clear remembered values where
 * needed, so that unchanged settings are still drawn again.
 */
#include "features/shell/shell_top_bar.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "ui_foundation/script_fonts.h"
#include "controllers/app_controller.h"
#include "features/shell/live_token_counter.h"
#include "widgets/app_action_button.h"
#include "widgets/busy_spinner.h"
#include "widgets/command_feedback.h"
#include "widgets/elided_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"

#include <QAction>
#include <QActionGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

namespace vendrel {

namespace {

// The switch has no default, so a compiler can warn when a new preference lacks an icon; a value
// outside the enum falls through to the automatic icon.
char16_t themeIcon(ThemePreference theme) {
    switch (theme) {
    case ThemePreference::system: return icons::brightnessAuto;
    case ThemePreference::light: return icons::lightMode;
    case ThemePreference::dark: return icons::darkMode;
    }
    return icons::brightnessAuto;
}

// The theme's name in the window's language ("System", "Light", "Dark").
QString themeLabel(const QObject *context, ThemePreference theme) {
    switch (theme) {
    case ThemePreference::light: return localizedText(context, QStringLiteral("themeLight"));
    case ThemePreference::dark: return localizedText(context, QStringLiteral("themeDark"));
    // Leaves the switch for the return below, which also serves a value outside the enum.
    case ThemePreference::system: break;
    }
    return localizedText(context, QStringLiteral("themeSystem"));
}

// Return and Enter open a menu button's menu, as Space does.
class MenuOnEnterKey final : public QObject {
public:
    using QObject::QObject;

protected:
    // Returning true ends the key press here, so the button does not handle it a second time;
    // other events take their normal course.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::KeyPress) {
            if (auto *button = qobject_cast<QToolButton *>(watched);
                button != nullptr && clickOnEnterKey(*button, static_cast<QKeyEvent *>(event))) {
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// Builds a round, icon-only button with an empty menu; _syncMenus() gives it its icon, entries and
// tooltip.
QToolButton *menuButton(QWidget *parent, const QString &name) {
    auto *button = new QToolButton(parent);
    // The filter is a child of the button it watches, so the two are destroyed together.
    button->installEventFilter(new MenuOnEnterKey(button));
    button->setObjectName(name);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setAutoRaise(true);
    button->setIconSize(QSize(22, 22));
    button->setFixedSize(40, 40);
    button->setCursor(Qt::PointingHandCursor);
    // A radius of 20 px is half the fixed 40 px side, which makes the button's shape a circle. The
    // menu arrow is removed to leave the room to the icon.
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 20px; padding: 0; }"
                                         "QToolButton::menu-indicator { image: none; width: 0; }"));
    // setMenu() does not take ownership, so the button is also made the menu's parent.
    button->setMenu(new QMenu(button));
    return button;
}

} // namespace

std::optional<UpdateControlLook> updateControlLook(const QObject *context, const UpdateStatus &status,
                                                   bool applyBlocked, bool wide) {
    // A missing version and one of only spaces both become empty here, and the labels below then
    // leave the version out.
    const QString version = status.version().value_or(QString()).trimmed();
    const auto t = [context](const char *key, const LocalizedValues &values = {}) {
        return localizedText(context, QString::fromLatin1(key), values);
    };
    const LocalizedValues versionValue{{QStringLiteral("version"), version}};
    UpdateControlLook look;
    switch (status.phase()) {
    case UpdatePhase::available:
        look.label = version.isEmpty() ? t("updateButton") : t("updateButtonVersion", versionValue);
        look.icon = icons::newReleases;
        look.action = UpdateControlLook::Action::download;
        look.enabled = true;
        break;
    case UpdatePhase::downloading:
        look.label = t("downloadingUpdate");
        look.icon = 0;
        break;
    case UpdatePhase::ready:
        look.label = version.isEmpty() ? t("installUpdate") : t("installUpdateVersion", versionValue);
        look.icon = icons::systemUpdate;
        look.action = UpdateControlLook::Action::apply;
        // A blocked install keeps its button in view but disabled, so the tooltip can give the
        // reason.
        look.enabled = !applyBlocked;
        break;
    case UpdatePhase::applying:
        look.label = t("updatingEllipsis");
        look.icon = icons::restart;
        break;
    // Phases without a control give no look at all, and the caller then removes the button.
    default: return std::nullopt;
    }
    if (status.phase() == UpdatePhase::ready && applyBlocked) {
        look.tooltip = t("updateBlockedByAiActivity");
    } else {
        // A wide button already shows its label, so the tooltip adds the status message; a narrow
        // one shows only an icon and needs the label there.
        look.tooltip = wide ? status.message() : look.label;
    }
    return look;
}

ShellTopBar::ShellTopBar(AppController *controller, QWidget *parent) : QWidget(parent), _controller(controller) {
    setObjectName(QStringLiteral("shellTopBar"));
    setFixedHeight(kHeight);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(24, 0, 18, 0);
    row->setSpacing(10);
    _title = new ElidedLabel(QStringLiteral("Vendrel"), TextStyle::title, theme_color::text(), this);
    _title->setWeight(QFont::Bold);
    // The title alone has a stretch factor, so it takes the spare width and keeps the other items
    // at the right.
    row->addWidget(_title, 1);
    _counter = new LiveTokenCounter(controller->clock(), this);
    row->addWidget(_counter);
    _spinner = new BusySpinner(20, this);
    _spinner->setObjectName(QStringLiteral("topBarSpinner"));
    row->addWidget(_spinner);
    _updateSpinner = new BusySpinner(18, this);
    _updateSpinner->hide();
    _languageButton = menuButton(this, QStringLiteral("languageMenu"));
    _appearanceButton = menuButton(this, QStringLiteral("appearanceMenu"));
    row->addWidget(_languageButton);
    row->addWidget(_appearanceButton);
    _version = new ElidedLabel(QString(), TextStyle::bodySmall, theme_color::primary(), this);
    _version->setObjectName(QStringLiteral("topBarVersion"));
    _version->setWeight(QFont::Bold);
    row->addSpacing(4);
    row->addWidget(_version);
    // Comes last because sync() uses the widgets made above. A width of 0 hides the counter and
    // picks the icon-only update control until a real width is passed in.
    sync(0);
}

void ShellTopBar::sync(int windowWidth) {
    _windowWidth = windowWidth;
    // Without a snapshot the counter is given 0.
    const qint64 tokens = _controller->snapshot() ? _controller->snapshot()->totalEstimatedTokens() : 0;
    _counter->setTokens(tokens);
    // The two width limits are independent: at 900 px the counter is hidden (below 1000), while
    // the update button still has its label (at least 860).
    _counter->setVisible(windowWidth >= kCounterMinWidth);
    _spinner->setVisible(_controller->busy());
    _syncUpdateControl(windowWidth >= kLabelledUpdateMinWidth);
    _syncMenus();
    _version->setText(QStringLiteral("v") + _controller->version());
}

// Compares the wanted look with the one on screen and replaces the whole button when they differ.
// Keeping an unchanged button spares its focus and any press in progress, as sync() may run often.
void ShellTopBar::_syncUpdateControl(bool wide) {
    std::optional<UpdateControlLook> look =
        updateControlLook(this, _controller->updateStatus(), _controller->updateApplyBlocked(), wide);
    // On the first call _updateWide is empty and equals neither true nor false, so the control is
    // set up then. Once both looks are known to be present or absent together, a present look
    // makes it valid to read _updateLook.
    const bool same = look.has_value() == _updateLook.has_value() && _updateWide == wide &&
                      (!look || (look->label == _updateLook->label && look->icon == _updateLook->icon &&
                                 look->enabled == _updateLook->enabled && look->tooltip == _updateLook->tooltip &&
                                 look->action == _updateLook->action));
    if (same) {
        return;
    }
    _updateLook = look;
    _updateWide = wide;
    // Deleting the widget also takes it out of the layout. The pointer is cleared at once because
    // updateButton() hands it out and no new button may follow.
    delete _update;
    _update = nullptr;
    if (!look) {
        return;
    }
    // Stays empty for a disabled look or one without an action, so the button has nothing to run.
    std::function<void()> action;
    if (look->enabled && look->action != UpdateControlLook::Action::none) {
        // Copied out as a plain value, since the look is a local that is gone by the time of the
        // click.
        const bool download = look->action == UpdateControlLook::Action::download;
        AppController *controller = _controller;
        action = [this, controller, download] {
            startCommand(this, [controller, download]() -> QCoro::Task<void> {
                if (download) {
                    co_await controller->downloadUpdate();
                } else {
                    co_await controller->applyReadyUpdate();
                }
            });
        };
    }
    // Zero is the look's mark for a spinner and not a glyph, so the button gets the download icon
    // instead. The busy state below is taken from the look's own value, not from this one.
    const char16_t icon = look->icon == 0 ? icons::download : look->icon;
    if (wide) {
        _update = new AppActionButton(look->label, icon, std::move(action), true, false, false, look->tooltip, this);
    } else {
        _update = new AppActionButton(AppActionButton::Variant::filled, QString(), icon, std::move(action), this);
        _update->setPlainToolTip(look->tooltip);
        // The button has no text in this form, so assistive tools need the label as its name.
        _update->setAccessibleName(look->label);
    }
    _update->setObjectName(QStringLiteral("updateControl"));
    _update->setBusy(look->icon == 0);
    auto *row = static_cast<QHBoxLayout *>(layout());
    // The position is looked up each time, as it moves with the control itself: without one the
    // language button is at index 3, so the new button takes 3 and the language button moves to 4.
    row->insertWidget(row->indexOf(_languageButton), _update);
}

// Brings both menus and their buttons up to date. Entries are made again when the remembered
// choice differs from the controller's; an empty remembered value differs from every choice, which
// is how the first call and the resets below force a rebuild.
void ShellTopBar::_syncMenus() {
    const AppLanguage language = _controller->language();
    const ThemePreference theme = _controller->themePreference();
    const AppTheme &colors = AppTheme::current();
    if (_menuLanguage != language) {
        _menuLanguage = language;
        QMenu *menu = _languageButton->menu();
        menu->clear();
        // An action group is exclusive by default, so checking one entry unchecks the others.
        auto *group = new QActionGroup(menu);
        for (const AppLanguage option : {AppLanguage::english, AppLanguage::thai, AppLanguage::chinese}) {
            // Each language is named in its own script, in a face that can
            // draw it; a language no installed face can draw is named in
            // English, with the reason.
            const std::optional<QFont> face = ScriptFonts::fontFor(option, menu->font());
            QAction *action =
                menu->addAction(face ? AppLanguageInfo::nativeName(option) : ScriptFonts::unavailableName(option));
            if (face) {
                action->setFont(*face);
            }
            action->setCheckable(true);
            action->setChecked(option == language);
            // The code identifies the entry whatever its visible text, which depends on the fonts
            // installed.
            action->setData(AppLanguageInfo::code(option));
            group->addAction(action);
            connect(action, &QAction::triggered, this, [this, option] {
                AppController *controller = _controller;
                startCommand(this, [controller, option]() -> QCoro::Task<void> {
                    co_await controller->setLanguage(option);
                });
            });
        }
    }
    // A new icon repaints the button: set only when it looks different.
    if (_languageIconColor != colors.onSurfaceVariant) {
        _languageIconColor = colors.onSurfaceVariant;
        _languageButton->setIcon(glyphIcon(icons::language, colors.onSurfaceVariant, 22));
    }
    // Icon-only menu buttons: read by the same words their tooltips show.
    const QString languageText = localizedText(this, QStringLiteral("languageValue"),
                                               {{QStringLiteral("name"), AppLanguageInfo::nativeName(language)}});
    // Set on every call, outside the rebuild check, because the wording depends on the window's
    // language as well as on the choice.
    _languageButton->setToolTip(plainToolTip(languageText));
    _languageButton->setAccessibleName(languageText);
    if (_menuTheme != theme) {
        _menuTheme = theme;
        QMenu *menu = _appearanceButton->menu();
        menu->clear();
        auto *group = new QActionGroup(menu);
        for (const ThemePreference option : {ThemePreference::system, ThemePreference::light, ThemePreference::dark}) {
            // The item's icon takes the place where the menu draws a check
            // mark, so the current choice carries its mark at the right.
            QString text = themeLabel(this, option);
            if (option == theme) {
                // A menu draws the text after a tab in its shortcut column, at the right edge.
                text += QStringLiteral("\t\u2713");
            }
            QAction *action = menu->addAction(glyphIcon(themeIcon(option), colors.onSurfaceVariant, 18), text);
            action->setCheckable(true);
            action->setChecked(option == theme);
            action->setData(ThemePreferenceLabel::storageValue(option));
            group->addAction(action);
            // The option is captured by value, as the loop variable does not outlive its pass.
            connect(action, &QAction::triggered, this, [this, option] {
                AppController *controller = _controller;
                startCommand(this, [controller, option]() -> QCoro::Task<void> {
                    co_await controller->setThemePreference(option);
                });
            });
        }
    }
    // Glyph and colour are compared together because either can change alone: a palette change may
    // alter the colour while the preference stays the same.
    if (_appearanceIcon != std::make_pair(themeIcon(theme), colors.onSurfaceVariant)) {
        _appearanceIcon = std::make_pair(themeIcon(theme), colors.onSurfaceVariant);
        _appearanceButton->setIcon(glyphIcon(themeIcon(theme), colors.onSurfaceVariant, 22));
    }
    const QString appearanceText = localizedText(this, QStringLiteral("appearanceValue"),
                                                 {{QStringLiteral("name"), themeLabel(this, theme)}});
    _appearanceButton->setToolTip(plainToolTip(appearanceText));
    _appearanceButton->setAccessibleName(appearanceText);
}

void ShellTopBar::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    } else if (event->type() == QEvent::PaletteChange) {
        _restyle();
    }
    // The base class sees every change event, including the two handled above.
    QWidget::changeEvent(event);
}

void ShellTopBar::_retranslate() {
    // The theme names are in the language too.
    _menuTheme.reset();
    _syncMenus();
    // Empty until the first sync has chosen a form. The last form is used again because a language
    // change does not alter the width, and the new label or tooltip makes the look differ, so the
    // button is rebuilt.
    if (_updateWide) {
        _syncUpdateControl(*_updateWide);
    }
}

void ShellTopBar::_restyle() {
    // Icons are drawn in the theme's colours: draw them again.
    _menuLanguage.reset();
    _menuTheme.reset();
    // The icons on the two buttons need no reset, as their remembered colour is compared with the
    // current theme's. That theme must already be the new one when this runs, because the colours
    // are read from it here.
    _syncMenus();
}

} // namespace vendrel
