#pragma once

#include <QFont>

#include "ui_foundation/app_theme.h"

#include <QList>
#include <QWidget>

namespace vendrel {

// One line of plain text that ends in an ellipsis when it does not fit;
// optionally it first steps its font down through smaller sizes. Given more
// than one line it wraps instead, at word boundaries where it can and inside
// a word too long for a line, and only its last line ends in an ellipsis;
// its height then follows its width. It may lead with an icon-font glyph
// beside its first line (a detail row of a card): one view, not an icon
// view and a text view in a row of their own.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString &text = QString(), TextStyle style = TextStyle::body,
                         ThemeColor color = theme_color::text(), QWidget *parent = nullptr);

    QString text() const { return _text; }
    void setText(const QString &text);
    void setTextStyle(TextStyle style);
    void setWeight(QFont::Weight weight);
    void setColor(ThemeColor color);
    void setAlignment(Qt::Alignment alignment);
    // Smaller pixel sizes, largest first, to try before the text is cut.
    void setShrinkSizes(const QList<int> &pixelSizes);
    // How many lines the text may take before it is cut (1: one line).
    void setMaximumLines(int lines);
    int maximumLines() const { return _maxLines; }
    void setElideMode(Qt::TextElideMode mode);
    // A glyph of the given size and colour before the text, the text
    // starting `gap` pixels after it; 0 for none.
    void setLeadingIcon(char16_t glyph, int size = 16, ThemeColor color = theme_color::muted(), int gap = 8);
    char16_t leadingIcon() const { return _icon; }
    // The font and the text as painted at the current width.
    QFont displayedFont() const;
    // Several lines are joined with line breaks.
    QString displayedText() const;
    bool isElided() const;
    // The lines painted at the given width.
    QStringList lines(int width) const;
    QColor currentColor() const { return _color(AppTheme::current()); }
    // How often the text has been measured (its advance, its font or its
    // lines at a width): measurements are kept until the text, the font or
    // the width changes, so painting and layout passes repeat none.
    int measurements() const { return _measurements; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return _maxLines > 1; }
    int heightForWidth(int width) const override;

protected:
    // Polished without the style sheet's caches (self_painted_view.h).
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // The font the view measures and paints with; a style sheet never changes it.
    QFont _font;
    QString _text;
    ThemeColor _color;
    Qt::Alignment _alignment = Qt::AlignLeft | Qt::AlignVCenter;
    QList<int> _shrinkSizes;
    int _maxLines = 1;
    Qt::TextElideMode _elideMode = Qt::ElideRight;
    char16_t _icon = 0;
    int _iconSize = 16;
    int _iconGap = 8;
    ThemeColor _iconColor = theme_color::muted();
    // Where the text stands: the contents less the leading icon.
    QRect _textRect() const;
    int _indent() const { return _icon == 0 ? 0 : _iconSize + _iconGap; }
    QStringList _wrapped(int width, bool *elided) const;
    QFont _fontAt(int width) const;
    void _forgetLines();
    // The lines measured at the last few widths, and the font the one line
    // is painted in at each: a layout asks for the height at the widths it
    // tries (with and without a scroll bar, beside or under the buttons)
    // over and over, and each paint for the lines again. Forgotten when the
    // text or the font changes.
    struct Measured {
        int width = -1;
        QStringList lines;
        bool elided = false;
    };
    struct ChosenFont {
        int width = -1;
        QFont font;
    };
    static constexpr int kWidthsKept = 4;
    mutable QList<Measured> _measured;
    mutable QList<ChosenFont> _chosenFonts;
    // The whole text's advance in the font (-1: not measured yet).
    mutable int _advance = -1;
    mutable int _measurements = 0;
};

} // namespace vendrel
