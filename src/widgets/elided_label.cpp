#include "widgets/elided_label.h"

#include <QPainter>

namespace vendrel {

ElidedLabel::ElidedLabel(const QString &text, TextStyle style, ThemeColor color, QWidget *parent)
    : QWidget(parent), _text(text), _color(std::move(color)) {
    _font = AppTheme::font(style);
    setFont(_font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Painted, not a label: a screen reader reads the whole text by name.
    setAccessibleName(_text);
}

void ElidedLabel::setText(const QString &text) {
    if (text == _text) {
        return;
    }
    _text = text;
    setAccessibleName(_text);
    updateGeometry();
    update();
}

void ElidedLabel::setTextStyle(TextStyle style) {
    _font = AppTheme::font(style);
    setFont(_font);
    updateGeometry();
}

void ElidedLabel::setWeight(QFont::Weight weight) {
    QFont f = _font;
    f.setWeight(weight);
    _font = f;
    setFont(_font);
    updateGeometry();
}

void ElidedLabel::setColor(ThemeColor color) {
    _color = std::move(color);
    update();
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
    _alignment = alignment;
    update();
}

void ElidedLabel::setShrinkSizes(const QList<int> &pixelSizes) {
    _shrinkSizes = pixelSizes;
    updateGeometry();
    update();
}

namespace {

// Line breaks never split the one line.
QString oneLine(QString text) {
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

} // namespace

QFont ElidedLabel::displayedFont() const {
    const QString line = oneLine(_text);
    const int width = contentsRect().width();
    QFont font = _font;
    if (textAdvance(font, line) <= width) {
        return font;
    }
    for (const int pixels : _shrinkSizes) {
        font.setPixelSize(pixels);
        if (textAdvance(font, line) <= width) {
            break;
        }
    }
    return font;
}

QString ElidedLabel::displayedText() const {
    return QFontMetrics(displayedFont()).elidedText(oneLine(_text), Qt::ElideRight, contentsRect().width());
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics = QFontMetrics(_font);
    return {textAdvance(_font, _text) + 1, metrics.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    QFont smallest = _font;
    if (!_shrinkSizes.isEmpty()) {
        smallest.setPixelSize(_shrinkSizes.last());
    }
    const QFontMetrics metrics = QFontMetrics(_font);
    return {std::min(sizeHint().width(), QFontMetrics(smallest).horizontalAdvance(QStringLiteral("M…"))),
            metrics.height()};
}

void ElidedLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // A smaller font keeps the line's height and stays centred in it.
    painter.setFont(displayedFont());
    QColor color = _color(AppTheme::current());
    if (!isEnabled()) {
        color = withAlpha(color, 0.5);
    }
    painter.setPen(color);
    painter.drawText(contentsRect(), static_cast<int>(_alignment) | Qt::TextSingleLine, displayedText());
}

} // namespace vendrel
