#include "widgets/elided_label.h"

#include <QPainter>

namespace vendrel {

ElidedLabel::ElidedLabel(const QString &text, TextStyle style, ThemeColor color, QWidget *parent)
    : QWidget(parent), _text(text), _color(std::move(color)) {
    _font = AppTheme::font(style);
    setFont(_font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString &text) {
    if (text == _text) {
        return;
    }
    _text = text;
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

QString ElidedLabel::displayedText() const {
    // Line breaks never split the one line.
    QString line = _text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QFontMetrics(_font).elidedText(line, Qt::ElideRight, contentsRect().width());
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics = QFontMetrics(_font);
    return {textAdvance(_font, _text) + 1, metrics.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics = QFontMetrics(_font);
    return {std::min(sizeHint().width(), metrics.horizontalAdvance(QStringLiteral("M…"))), metrics.height()};
}

void ElidedLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(_font);
    QColor color = _color(AppTheme::current());
    if (!isEnabled()) {
        color = withAlpha(color, 0.5);
    }
    painter.setPen(color);
    painter.drawText(contentsRect(), static_cast<int>(_alignment) | Qt::TextSingleLine, displayedText());
}

} // namespace vendrel
