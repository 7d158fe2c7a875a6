#pragma once

#include "ui_foundation/app_theme.h"
#include "models/tunnel_profile.h"

#include <QWidget>

#include <optional>

namespace vendrel {

// One icon-font glyph on a filled circle or rounded square, both colours
// taken from the current theme when it paints, so the badge follows a theme
// switch without being made again.
class IconBadge : public QWidget {
    Q_OBJECT
public:
    enum class Shape { circle, roundedSquare };
    static constexpr int kSquareRadius = 12;

    IconBadge(char16_t glyph, Shape shape, int size, int glyphSize, ThemeColor fill, ThemeColor ink,
              QWidget *parent = nullptr);

    // The glyph in the primary-container colours.
    static IconBadge *primary(char16_t glyph, Shape shape, int size, int glyphSize, QWidget *parent = nullptr);
    // The glyph in the secondary-container colours.
    static IconBadge *secondary(char16_t glyph, Shape shape, int size, int glyphSize, QWidget *parent = nullptr);
    // A presence state's icon in a circle: the presence colour on the same
    // colour at 16 % opacity.
    static IconBadge *presence(TunnelPresenceState state, int size, int glyphSize, QWidget *parent = nullptr);

    // Shows the look of another presence state, as presence() makes it;
    // the same state again draws nothing anew.
    void setPresence(TunnelPresenceState state);

    char16_t glyph() const { return _glyph; }
    Shape shape() const { return _shape; }
    QColor currentFill() const { return _fill(AppTheme::current()); }
    QColor currentInk() const { return _ink(AppTheme::current()); }

    QSize sizeHint() const override { return {_size, _size}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Polished without the style sheet's caches (self_painted_view.h).
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    char16_t _glyph;
    Shape _shape;
    int _size;
    int _glyphSize;
    ThemeColor _fill;
    ThemeColor _ink;
    // The presence state shown, for a presence badge.
    std::optional<TunnelPresenceState> _presence;
};

} // namespace vendrel
