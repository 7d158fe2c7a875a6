#pragma once

#include "ui_foundation/app_theme.h"

#include <QWidget>

namespace vendrel {

// One icon-font glyph in a colour of the current theme.
class IconLabel : public QWidget {
    Q_OBJECT
public:
    explicit IconLabel(char16_t glyph, int size = 18, ThemeColor color = theme_color::muted(),
                       QWidget *parent = nullptr);

    char16_t glyph() const { return _glyph; }
    void setGlyph(char16_t glyph);
    void setColor(ThemeColor color);
    QColor currentColor() const { return _color(AppTheme::current()); }

    QSize sizeHint() const override { return {_size, _size}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Polished without the style sheet's caches (self_painted_view.h).
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    char16_t _glyph;
    int _size;
    ThemeColor _color;
};

} // namespace vendrel
