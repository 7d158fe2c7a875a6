/*
 * Paints the pill directly, from two texts that the setter works out against the injected clock.
 * The setter asks for a new layout or repaint only when something visible changed, while a
 * language switch rebuilds everything. No timer runs here, so the age shown stands until the
 * setter is called again or the language changes. sizeHint and paintEvent go through the same
 * widths in the same order and must be changed together, or the text is cut off.
 */
#include "widgets/profile_last_activity_chip.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "widgets/material_icons.h"
#include "widgets/presence_presentation.h"
#include "widgets/safe_text.h"
#include "widgets/self_painted_view.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QPainter>

namespace vendrel {

namespace {

// The chip is text a screen reader reads where it stands, not a pane.
QAccessibleInterface *chipInterface(const QString &className, QObject *object) {
    // Qt asks installed factories about objects of other classes too. Null for those lets it go on
    // to the next factory.
    if (className == QLatin1String("vendrel::ProfileLastActivityChip") && object->isWidgetType()) {
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::StaticText);
    }
    return nullptr;
}

} // namespace

namespace {
constexpr int kPadding = 10;
constexpr int kGap = 6;
} // namespace

ProfileLastActivityChip::ProfileLastActivityChip(std::optional<QDateTime> lastActivityAt, bool compact,
                                                 std::shared_ptr<Clock> clock, QWidget *parent)
    : QWidget(parent), _clock(std::move(clock)), _compact(compact) {
    _font = AppTheme::font(compact ? TextStyle::caption : TextStyle::bodySmall);
    setFont(_font);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The corners outside the rounded shape show whatever lies behind the chip.
    setAttribute(Qt::WA_TranslucentBackground);
    // The font and the compact flag must be set by now, since the setter uses the flag for the
    // accessible name. The texts are still empty, so the first ones count as a change.
    setLastActivityAt(std::move(lastActivityAt));
}

void ProfileLastActivityChip::setLastActivityAt(std::optional<QDateTime> lastActivityAt) {
    // The clock is used without a check, already during construction, so it must not be null.
    const QDateTime now = _clock->now();
    const QString label = profileLastActivityTimeLabel(this, lastActivityAt, now);
    const QString secondary = lastActivityAt ? profileLastActivityRelative(this, *lastActivityAt, now)
                                             : localizedText(this, QStringLiteral("noActivityYet"));
    // All three comparisons need the old members, so they come before the new time is stored.
    const bool highlightChanged = lastActivityAt.has_value() != _lastActivityAt.has_value();
    const bool textChanged = label != _label || secondary != _secondary;
    const bool timeChanged = lastActivityAt != _lastActivityAt;
    _lastActivityAt = std::move(lastActivityAt);
    // The tooltip is built from the time alone, so growing older does not renew it. The empty test
    // covers the first call without activity, where nothing equals nothing and timeChanged is
    // false.
    if (timeChanged || toolTip().isEmpty()) {
        setPlainToolTip(this, profileLastActivityTooltip(this, _lastActivityAt));
    }
    // If only the age moves on, the secondary text differs and the chip is measured and painted
    // again; with equal texts both are skipped.
    if (textChanged) {
        _label = label;
        _secondary = secondary;
        _nameForScreenReader();
        updateGeometry();
    }
    if (textChanged || highlightChanged) {
        update();
    }
}

void ProfileLastActivityChip::_retranslate() {
    // The same time in the language now chosen.
    const QDateTime now = _clock->now();
    // The setter would not do here: with the time unchanged it would leave the tooltip in the old
    // language.
    _label = profileLastActivityTimeLabel(this, _lastActivityAt, now);
    _secondary = _lastActivityAt ? profileLastActivityRelative(this, *_lastActivityAt, now)
                                 : localizedText(this, QStringLiteral("noActivityYet"));
    setPlainToolTip(this, profileLastActivityTooltip(this, _lastActivityAt));
    _nameForScreenReader();
    updateGeometry();
    update();
}

void ProfileLastActivityChip::_nameForScreenReader() {
    // The static runs its initializer once per process, so many chips install a single factory.
    static const bool installed = [] {
        QAccessible::installFactory(&chipInterface);
        return true;
    }();
    (void)installed;
    // Read as it is shown: the time, and unless compact its age.
    const QString spoken = _compact ? _label : _label + QStringLiteral(" · ") + _secondary;
    if (accessibleName() != spoken) {
        setAccessibleName(spoken);
    }
}

void ProfileLastActivityChip::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    }
    QWidget::changeEvent(event);
}

QSize ProfileLastActivityChip::sizeHint() const {
    QFont bold = _font;
    bold.setWeight(QFont::Bold);
    const int icon = _compact ? 13 : 15;
    // With a label 60 wide and an age 40 wide, the full chip is 10+15+6+60+10 = 101, plus 6+4+6+40
    // = 56, so 157 by 30. The compact one is 99 by 24.
    int width = kPadding + icon + kGap + textAdvance(bold, _label) + kPadding;
    if (!_compact) {
        width += kGap + 4 + kGap + textAdvance(_font, _secondary);
    }
    return {width, _compact ? 24 : 30};
}

void ProfileLastActivityChip::paintEvent(QPaintEvent *) {
    const AppTheme &t = AppTheme::current();
    const bool on = highlighted();
    const QColor foreground = on ? t.onSecondaryContainer : t.onSurfaceVariant;
    const QColor background = on ? t.secondaryContainer : withAlpha(t.onSurfaceVariant, 0.10);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The half-pixel inset puts the one-pixel outline fully inside the widget.
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(on ? withAlpha(t.secondary, 0.35) : withAlpha(t.onSurfaceVariant, 0.22), 1));
    painter.setBrush(background);
    painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    const int icon = _compact ? 13 : 15;
    int x = kPadding;
    painter.setPen(foreground);
    painter.setFont(materialIconFont(icon));
    painter.drawText(QRect(x, (height() - icon) / 2, icon, icon), Qt::AlignCenter, glyphText(icons::clock));
    x += icon + kGap;
    QFont bold = _font;
    bold.setWeight(QFont::Bold);
    painter.setFont(bold);
    const int labelWidth = textAdvance(bold, _label);
    painter.drawText(QRect(x, 0, labelWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, _label);
    if (_compact) {
        return;
    }
    x += labelWidth + kGap;
    const QColor muted = withAlpha(t.onSurfaceVariant, on ? 0.9 : 0.75);
    painter.setPen(Qt::NoPen);
    painter.setBrush(muted);
    // Radius 2 around x + 2 covers the four pixels that sizeHint counts for the dot.
    painter.drawEllipse(QPointF(x + 2, height() / 2.0), 2, 2);
    x += 4 + kGap;
    painter.setPen(muted);
    painter.setFont(_font);
    painter.drawText(QRect(x, 0, width() - x - kPadding + 1, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     _secondary);
}

bool ProfileLastActivityChip::event(QEvent *event) {
    // When the helper takes the event, QWidget does not see it.
    return takePolishWithoutStyleSheet(this, event) || QWidget::event(event);
}

} // namespace vendrel
