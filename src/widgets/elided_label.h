#pragma once

#include <QFont>

#include "ui_foundation/app_theme.h"

#include <QList>
#include <QWidget>

namespace vendrel {

// One line of plain text that ends in an ellipsis when it does not fit;
// optionally it first steps its font down through smaller sizes.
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
    // The font and the text as painted at the current width.
    QFont displayedFont() const;
    QString displayedText() const;
    bool isElided() const { return displayedText() != _text; }
    QColor currentColor() const { return _color(AppTheme::current()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The font the view measures and paints with; a style sheet never changes it.
    QFont _font;
    QString _text;
    ThemeColor _color;
    Qt::Alignment _alignment = Qt::AlignLeft | Qt::AlignVCenter;
    QList<int> _shrinkSizes;
};

} // namespace vendrel
