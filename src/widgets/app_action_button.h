#pragma once

#include <QFont>

#include "ui_foundation/app_theme.h"

#include <QAbstractButton>

#include <functional>
#include <optional>

namespace vendrel {

class OverlayDialog;

// The interface's button. A filled (primary) or outlined button is the usual
// form; tonal, text and icon-only buttons serve toolbars and dialogs. A
// destructive button takes the error colours. Without an action it is
// disabled; its tooltip shows whether it is enabled or not.
class AppActionButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Variant { filled, outlined, tonal, text, icon };

    struct Colors {
        QColor background;            // transparent for outlined, text and icon buttons
        QColor foreground;            // label and icon
        std::optional<QColor> border; // outlined only
    };

    // The button as the pages describe it: label, icon, action (none
    // disables), primary (filled, else outlined), external (globe icon),
    // destructive (error colours) and tooltip.
    AppActionButton(const QString &label, char16_t icon, std::function<void()> onPressed, bool primary = false,
                    bool external = false, bool destructive = false, const std::optional<QString> &tooltip = {},
                    QWidget *parent = nullptr);
    // Any variant; an icon button shows no label (give it a tooltip).
    AppActionButton(Variant variant, const QString &label, char16_t icon, std::function<void()> onPressed,
                    QWidget *parent = nullptr);

    static Colors colors(const AppTheme &theme, Variant variant, bool destructive, bool enabled);

    Variant variant() const { return _variant; }
    bool destructive() const { return _destructive; }
    bool external() const { return _external; }
    // The glyph drawn before the label: the globe for an external button.
    char16_t displayedIcon() const { return _external ? kGlobe : _icon; }
    void setIcon(char16_t icon);
    // Replaces the action; none disables the button.
    void setAction(std::function<void()> onPressed);
    void setDestructive(bool destructive);
    // The tooltip, shown escaped as plain text.
    void setPlainToolTip(const QString &text);
    // Replaces the icon with a small spinner-like ring while busy.
    void setBusy(bool busy);
    Colors currentColors() const { return colors(AppTheme::current(), _variant, _destructive, isEnabled()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr char16_t kGlobe = 0xe80b;

protected:
    // Polished without the style sheet's caches (self_painted_view.h); the
    // focus held near the button while it is disabled (focus_return.h).
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    // Enter and Return press the focused button, as Space does.
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    // The font the view measures and paints with; a style sheet never changes it.
    QFont _font;
    void _init();

    Variant _variant;
    char16_t _icon;
    bool _external = false;
    bool _destructive = false;
    bool _hovered = false;
    bool _busy = false;
    // The focus left because the button was disabled; it comes back once
    // the button (or a control beside it) can take it.
    bool _lostFocusToDisable = false;
    std::function<void()> _onPressed;
};

// A text button, a child of the dialog, that closes it as Cancel does.
AppActionButton *makeCancelButton(OverlayDialog *dialog, const QString &label);

// Enter and keypad Enter click a focused button, as Space does everywhere
// (a tool button with a menu opens the menu): true when the key was taken
// (the click happens only while enabled).
bool clickOnEnterKey(QAbstractButton &button, QKeyEvent *event);

} // namespace vendrel
