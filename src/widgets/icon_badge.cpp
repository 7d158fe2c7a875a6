/*
 * Paints a glyph centred on a filled shape, in colours held as functions of the theme rather than
 * as fixed values. The factory methods choose those functions, and paintEvent calls them with the
 * current theme on each paint. A badge can later be switched to a presence state, which replaces
 * its glyph and both colours but keeps its shape and size.
 */
#include "widgets/icon_badge.h"

#include "widgets/material_icons.h"
#include "widgets/presence_presentation.h"
#include "widgets/self_painted_view.h"

#include <QPainter>

namespace vendrel {

IconBadge::IconBadge(char16_t glyph, Shape shape, int size, int glyphSize, ThemeColor fill, ThemeColor ink,
                     QWidget *parent)
    : QWidget(parent), _glyph(glyph), _shape(shape), _size(size), _glyphSize(glyphSize), _fill(std::move(fill)),
      _ink(std::move(ink)) {
    setFixedSize(size, size);
}

IconBadge *IconBadge::primary(char16_t glyph, Shape shape, int size, int glyphSize, QWidget *parent) {
    return new IconBadge(
        glyph, shape, size, glyphSize, [](const AppTheme &t) { return t.primaryContainer; },
        [](const AppTheme &t) { return t.onPrimaryContainer; }, parent);
}

IconBadge *IconBadge::secondary(char16_t glyph, Shape shape, int size, int glyphSize, QWidget *parent) {
    return new IconBadge(
        glyph, shape, size, glyphSize, [](const AppTheme &t) { return t.secondaryContainer; },
        [](const AppTheme &t) { return t.onSecondaryContainer; }, parent);
}

void IconBadge::setPresence(TunnelPresenceState state) {
    // A badge not made by presence() holds no state, and an empty optional equals none, so its
    // first call always goes through.
    if (_presence == state) {
        return;
    }
    _presence = state;
    _glyph = presenceIcon(state);
    // The state is captured by value because the function runs later, at paint time, long after
    // this call has returned.
    _fill = [state](const AppTheme &t) { return withAlpha(presenceStatusColor(t, state), 0.16); };
    _ink = [state](const AppTheme &t) { return presenceStatusColor(t, state); };
    update();
}

IconBadge *IconBadge::presence(TunnelPresenceState state, int size, int glyphSize, QWidget *parent) {
    auto *badge = new IconBadge(
        presenceIcon(state), Shape::circle, size, glyphSize,
        [state](const AppTheme &t) { return withAlpha(presenceStatusColor(t, state), 0.16); },
        [state](const AppTheme &t) { return presenceStatusColor(t, state); }, parent);
    // Recorded here since the constructor does not know the state; without it, setPresence with
    // the same state would repaint needlessly.
    badge->_presence = state;
    return badge;
}

void IconBadge::paintEvent(QPaintEvent *) {
    const AppTheme &theme = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(_fill(theme));
    if (_shape == Shape::circle) {
        painter.drawEllipse(rect());
    } else {
        painter.drawRoundedRect(rect(), kSquareRadius, kSquareRadius);
    }
    // The shape is filled without an outline, so the pen is set only now, for the glyph.
    painter.setPen(_ink(theme));
    painter.setFont(materialIconFont(_glyphSize));
    painter.drawText(rect(), Qt::AlignCenter, glyphText(_glyph));
}

bool IconBadge::event(QEvent *event) {
    // When the helper returns true the event counts as handled and QWidget::event does not see it.
    return takePolishWithoutStyleSheet(this, event) || QWidget::event(event);
}

} // namespace vendrel
