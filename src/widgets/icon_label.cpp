/*
 * Paints one icon glyph centred in a fixed square. The colour is a function of the theme, called
 * again at every paint, so the widget stores no resolved colour.
 */
#include "widgets/icon_label.h"

#include "widgets/material_icons.h"
#include "widgets/self_painted_view.h"

#include <QPainter>

namespace vendrel {

IconLabel::IconLabel(char16_t glyph, int size, ThemeColor color, QWidget *parent)
    : QWidget(parent), _glyph(glyph), _size(size), _color(std::move(color)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
}

void IconLabel::setGlyph(char16_t glyph) {
    if (glyph != _glyph) {
        _glyph = glyph;
        update();
    }
}

void IconLabel::setColor(ThemeColor color) {
    // Kept whole (it may differ in another theme); drawn again only when it
    // looks different now.
    const QColor before = currentColor();
    // The old colour has to be read before this line, since currentColor() calls the very function
    // replaced here.
    _color = std::move(color);
    if (currentColor() != before) {
        update();
    }
}

void IconLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(materialIconFont(_size));
    painter.setPen(_color(AppTheme::current()));
    painter.drawText(rect(), Qt::AlignCenter, glyphText(_glyph));
}

// When the polish helper returns true the event ends here and QWidget never sees it.
bool IconLabel::event(QEvent *event) {
    return takePolishWithoutStyleSheet(this, event) || QWidget::event(event);
}

} // namespace vendrel
