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
// its height then follows its width.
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
