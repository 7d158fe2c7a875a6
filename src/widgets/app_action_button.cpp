/*
 * Paints and drives a push button whose look comes from its variant, its state and the current
 * theme. The constructors set the label, then the font and the click connection, then the action,
 * and setAction keeps the enabled state in step with whether there is an action. Mouse clicks,
 * Space and Enter end in the clicked signal, which runs the stored action. sizeHint and paintEvent
 * repeat the same paddings and icon sizes, so a change to one has to be made in the other. Focus
 * lost through disabling is handed to FocusReturn.
 */
#include "widgets/app_action_button.h"

#include "widgets/app_action_button_accessible.h"
#include "widgets/focus_return.h"
#include "widgets/material_icons.h"
#include "widgets/overlay_host.h"
#include "widgets/safe_text.h"
#include "widgets/self_painted_view.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QToolButton>

#include <utility>

namespace vendrel {

namespace {
constexpr int kHeight = 38;
constexpr int kIconSize = 18;
constexpr int kGap = 8;
} // namespace

// The label is set before the tooltip because setPlainToolTip looks at the text: only a button
// with an empty label takes the tooltip as its accessible name.
AppActionButton::AppActionButton(const QString &label, char16_t icon, std::function<void()> onPressed, bool primary,
                                 bool external, bool destructive, const std::optional<QString> &tooltip,
                                 QWidget *parent)
    : QAbstractButton(parent), _variant(primary ? Variant::filled : Variant::outlined), _icon(icon),
      _external(external), _destructive(destructive) {
    // Before the first text: its change notice creates the interface.
    AppActionButtonAccessible::install();
    setText(label);
    _init();
    setAction(std::move(onPressed));
    if (tooltip) {
        setPlainToolTip(*tooltip);
    }
}

// An icon button keeps its label in text() although it never paints it. The label becomes the
// tooltip here, and since the text is not empty, assistive technology still reads the button by
// its label.
AppActionButton::AppActionButton(Variant variant, const QString &label, char16_t icon,
                                 std::function<void()> onPressed, QWidget *parent)
    : QAbstractButton(parent), _variant(variant), _icon(icon) {
    // Before the first text: its change notice creates the interface.
    AppActionButtonAccessible::install();
    setText(label);
    _init();
    setAction(std::move(onPressed));
    if (variant == Variant::icon && !label.isEmpty()) {
        setPlainToolTip(label);
    }
}

void AppActionButton::_init() {
    _font = AppTheme::font(TextStyle::bodySmall);
    setFont(_font);
    // sizeHint measures with this heavier weight and paintEvent draws with it. Measuring with
    // another weight would make the label elide or leave a gap.
    QFont f = _font;
    f.setWeight(QFont::DemiBold);
    _font = f;
    setFont(_font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    // Connected once for the button's lifetime: the lambda looks up _onPressed at each click, so
    // setAction can swap the action without reconnecting.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_onPressed) {
            // Copied: the action may replace the button's action or delete it.
            const std::function<void()> action = _onPressed;
            action();
        }
    });
}

void AppActionButton::setIcon(char16_t icon) {
    if (icon == _icon) {
        return;
    }
    _icon = icon;
    update();
}

// The enabled state follows the action, so a later setAction with a callable enables the button
// again even if something else had disabled it.
void AppActionButton::setAction(std::function<void()> onPressed) {
    _onPressed = std::move(onPressed);
    setEnabled(static_cast<bool>(_onPressed));
}

// Only colours depend on this flag, so a repaint is enough and the layout is left alone.
void AppActionButton::setDestructive(bool destructive) {
    _destructive = destructive;
    update();
}

void AppActionButton::setPlainToolTip(const QString &text) {
    vendrel::setPlainToolTip(this, text);
    // A labelled button is read by its label (which may change); one that
    // shows only an icon is read by what its tooltip says it does.
    if (QAbstractButton::text().isEmpty()) {
        setAccessibleName(text);
    }
}

// Busy affects painting only: clicks still run the action. The ring takes the icon's place, so a
// button that displays no icon shows no ring.
void AppActionButton::setBusy(bool busy) {
    _busy = busy;
    update();
}

AppActionButton::Colors AppActionButton::colors(const AppTheme &theme, Variant variant, bool destructive,
                                                bool enabled) {
    const QColor transparent(0, 0, 0, 0);
    // Disabled is settled first, so a disabled destructive button looks like any other disabled
    // one. Filled and tonal keep a faint fill, outlined keeps a faint border.
    if (!enabled) {
        const QColor content = withAlpha(theme.onSurface, 0.38);
        switch (variant) {
        case Variant::filled:
        case Variant::tonal: return {withAlpha(theme.onSurface, 0.12), content, std::nullopt};
        case Variant::outlined: return {transparent, content, withAlpha(theme.onSurface, 0.12)};
        case Variant::text:
        case Variant::icon: return {transparent, content, std::nullopt};
        }
    }
    switch (variant) {
    case Variant::filled:
        return destructive ? Colors{theme.error, theme.onError, std::nullopt}
                           : Colors{theme.primary, theme.onPrimary, std::nullopt};
    case Variant::tonal:
        return destructive ? Colors{theme.errorContainer, theme.onErrorContainer, std::nullopt}
                           : Colors{theme.secondaryContainer, theme.onSecondaryContainer, std::nullopt};
    case Variant::outlined:
        return destructive ? Colors{transparent, theme.error, theme.error}
                           : Colors{transparent, theme.primary, theme.outline};
    case Variant::text: return {transparent, destructive ? theme.error : theme.primary, std::nullopt};
    case Variant::icon: return {transparent, destructive ? theme.error : theme.onSurfaceVariant, std::nullopt};
    }
    // Reached only by a value outside the five enumerators, which each return above.
    return {transparent, theme.onSurface, std::nullopt};
}

QSize AppActionButton::sizeHint() const {
    // Without a label every variant is a round icon button.
    if (_variant == Variant::icon || (text().isEmpty() && displayedIcon() != 0)) {
        return {kHeight, kHeight};
    }
    // With a label 60 wide, a filled button with an icon gets 16 + 18 + 8 + 60 + 20 = 122, and a
    // text button without one gets 12 + 60 + 12 = 84.
    const int textWidth = textAdvance(_font, text());
    const bool hasIcon = displayedIcon() != 0;
    const int padding = _variant == Variant::text ? 12 : 20;
    const int leading = hasIcon ? (_variant == Variant::text ? 10 : 16) : padding;
    return {leading + (hasIcon ? kIconSize + kGap : 0) + textWidth + padding, kHeight};
}

QSize AppActionButton::minimumSizeHint() const {
    return sizeHint();
}

// Auto-repeat is refused so that holding Enter clicks once, and so are modifiers other than the
// keypad's. A disabled button still takes the key, which keeps it from reaching a parent such as a
// dialog.
bool clickOnEnterKey(QAbstractButton &button, QKeyEvent *event) {
    if ((event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) || event->isAutoRepeat() ||
        (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        return false;
    }
    if (auto *tool = qobject_cast<QToolButton *>(&button); tool != nullptr && tool->menu() != nullptr) {
        // A menu button opens its menu, as Space does; after the key.
        if (tool->isEnabled()) {
            // showMenu returns only when the menu closes, so it is queued rather than run inside
            // the key handler.
            QMetaObject::invokeMethod(tool, &QToolButton::showMenu, Qt::QueuedConnection);
        }
    } else if (button.isEnabled()) {
        // The action may delete the button, so from here on only the event is touched.
        button.click();
    }
    event->accept();
    return true;
}

// Nothing of the button is used after the helper returns true, as the click may have destroyed it.
// Space and the other keys go to the base class.
void AppActionButton::keyPressEvent(QKeyEvent *event) {
    if (!clickOnEnterKey(*this, event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

void AppActionButton::enterEvent(QEnterEvent *event) {
    _hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void AppActionButton::leaveEvent(QEvent *event) {
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void AppActionButton::paintEvent(QPaintEvent *) {
    const AppTheme &theme = AppTheme::current();
    const Colors c = currentColors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The half-pixel inset centres the one-pixel border on whole pixels and keeps it inside the
    // widget. At height 38 the shape is 37 high with a radius of 18.5, which makes the ends
    // semicircles.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = shape.height() / 2;
    painter.setPen(c.border ? QPen(*c.border, 1) : Qt::NoPen);
    painter.setBrush(c.background);
    painter.drawRoundedRect(shape, radius, radius);
    // A translucent layer of the foreground colour over the background shows hover, and a stronger
    // one shows the press.
    if (isEnabled() && (_hovered || isDown())) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(c.foreground, isDown() ? 0.14 : 0.08));
        painter.drawRoundedRect(shape, radius, radius);
    }
    if (hasFocus()) {
        // On a filled button a ring in the primary colour would vanish in
        // its fill: there it is drawn in the label's colour, inside the fill.
        const bool onFill = _variant == Variant::filled && isEnabled();
        const qreal inset = onFill ? 3 : 1;
        painter.setPen(QPen(onFill ? c.foreground : theme.primary, 2));
        painter.setBrush(Qt::NoBrush);
        // The radius shrinks by the inset so the ring stays parallel to the edge: 18.5 - 3 = 15.5
        // inside a fill.
        painter.drawRoundedRect(shape.adjusted(inset, inset, -inset, -inset), radius - inset, radius - inset);
    }
    painter.setPen(c.foreground);
    const char16_t glyph = displayedIcon();
    QRect iconRect;
    if (_variant == Variant::icon || (text().isEmpty() && glyph != 0)) {
        // A lone icon is drawn two pixels larger and centred: in a 38 by 38 button it is 20 wide
        // and starts at 9.
        iconRect = QRect((width() - kIconSize - 2) / 2, (height() - kIconSize - 2) / 2, kIconSize + 2, kIconSize + 2);
    } else if (glyph != 0) {
        const int leading = _variant == Variant::text ? 10 : 16;
        iconRect = QRect(leading, (height() - kIconSize) / 2, kIconSize, kIconSize);
    }
    if (!iconRect.isNull()) {
        if (_busy) {
            painter.setPen(QPen(c.foreground, 2, Qt::SolidLine, Qt::RoundCap));
            // Qt counts arc angles in sixteenths of a degree. The arc starts at twelve o'clock and
            // runs 270 degrees clockwise, leaving the upper left quarter open.
            painter.drawArc(QRectF(iconRect).adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
            painter.setPen(c.foreground);
        } else {
            painter.setFont(materialIconFont(iconRect.width()));
            painter.drawText(iconRect, Qt::AlignCenter, glyphText(glyph));
        }
    }
    if (_variant != Variant::icon && !text().isEmpty()) {
        painter.setFont(_font);
        // QRect::right() is the last pixel inside the rectangle, hence the + 1. With an icon at 16
        // that gives 33 + 1 + 8 = 42, and a width of 122 leaves 122 - 42 - 20 = 60 for the label,
        // just what sizeHint measured.
        const int left = iconRect.isNull() ? (_variant == Variant::text ? 12 : 20) : iconRect.right() + 1 + kGap;
        const int right = _variant == Variant::text ? 12 : 20;
        const QRect textRect(left, 0, width() - left - right, height());
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         QFontMetrics(_font).elidedText(text(), Qt::ElideRight, textRect.width()));
    }
}

AppActionButton *makeCancelButton(OverlayDialog *dialog, const QString &label) {
    // The guarded pointer turns a press into a no-op once the dialog is gone.
    return new AppActionButton(AppActionButton::Variant::text, label, 0, [open = QPointer<OverlayDialog>(dialog)] {
        if (open) {
            open->cancelOrAsk();
        }
    }, dialog);
}

// Disabling a focused button sends FocusOut first, while isEnabled() is already false, and
// EnabledChange after it. The flag carries that fact from one event to the other. Moving on with
// Tab leaves the button enabled, so the flag stays false and nothing is held.
bool AppActionButton::event(QEvent *event) {
    switch (event->type()) {
    case QEvent::FocusOut:
        // Disabled with the focus (its command runs): the toolkit has just
        // sent the focus on to the next control it found.
        _lostFocusToDisable = !isEnabled();
        break;
    case QEvent::FocusIn: _lostFocusToDisable = false; break;
    case QEvent::EnabledChange:
        // The exchange clears the flag, so one loss of focus leads to one hold.
        if (!isEnabled() && std::exchange(_lostFocusToDisable, false)) {
            FocusReturn::hold(this);
        }
        break;
    default: break;
    }
    // The polish helper goes first: when it takes the event, the base class does not see it.
    return takePolishWithoutStyleSheet(this, event) || QAbstractButton::event(event);
}

} // namespace vendrel
