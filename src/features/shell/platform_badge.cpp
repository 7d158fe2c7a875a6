#include "features/shell/platform_badge.h"

#include "app/app_theme.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace vendrel {

namespace {
// The measures of a one-line status badge.
constexpr int kLineHeight = 26;
constexpr int kIconSize = 15;
constexpr int kPadding = 10;
constexpr int kGap = 6;
constexpr int kVerticalPadding = 5;
constexpr int kRadius = kLineHeight / 2;

int textWidthFor(int badgeWidth) { return badgeWidth - kPadding - kIconSize - kGap - kPadding; }
} // namespace

PlatformBadge::PlatformBadge(const QString &text, int maximumWidth, QWidget *parent)
    : StatusBadge(text, icons::devices, true, std::nullopt, parent),
      _font(AppTheme::font(TextStyle::label)),
      _maximumWidth(maximumWidth) {
    setMaximumWidth(maximumWidth);
    _lines = breakLines(_font, text, textWidthFor(maximumWidth));
}

QStringList PlatformBadge::breakLines(const QFont &font, const QString &text, int width) {
    if (textAdvance(font, text) <= width) {
        return {text};
    }
    // "Cross-platform ·" above the system's name, when each fits a line.
    const QString separator = QStringLiteral(" · ");
    const int at = static_cast<int>(text.indexOf(separator));
    if (at > 0) {
        const QString head = text.left(at + 2).trimmed();
        const QString tail = text.mid(at + separator.size()).trimmed();
        if (!tail.isEmpty() && textAdvance(font, head) <= width && textAdvance(font, tail) <= width) {
            return {head, tail};
        }
    }
    QStringList lines;
    QString line;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString joined = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        if (line.isEmpty() || textAdvance(font, joined) <= width) {
            line = joined;
            continue;
        }
        lines << line;
        line = word;
    }
    if (!line.isEmpty()) {
        lines << line;
    }
    for (QString &each : lines) {
        each = QFontMetrics(font).elidedText(each, Qt::ElideRight, width);
    }
    return lines;
}

QSize PlatformBadge::sizeHint() const {
    const QFontMetrics metrics(_font);
    if (_lines.size() <= 1) {
        const int text = textAdvance(_font, label());
        return {std::min(_maximumWidth, kPadding + kIconSize + kGap + text + kPadding), kLineHeight};
    }
    int widest = 0;
    for (const QString &line : _lines) {
        widest = std::max(widest, textAdvance(_font, line));
    }
    const int height = std::max(kLineHeight, static_cast<int>(_lines.size()) * metrics.height() + 2 * kVerticalPadding);
    return {std::min(_maximumWidth, kPadding + kIconSize + kGap + widest + kPadding), height};
}

void PlatformBadge::paintEvent(QPaintEvent *) {
    const Colors c = currentColors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // One line: fully rounded ends; more: the same corners on a taller card.
    const qreal radius = std::min<qreal>(kRadius, pill.height() / 2);
    painter.setPen(c.border ? QPen(*c.border, 1) : Qt::NoPen);
    painter.setBrush(c.background);
    painter.drawRoundedRect(pill, radius, radius);
    painter.setPen(c.foreground);
    painter.setFont(materialIconFont(kIconSize));
    const QRect iconRect(kPadding, (height() - kIconSize) / 2, kIconSize, kIconSize);
    painter.drawText(iconRect, Qt::AlignCenter, glyphText(icon()));
    painter.setFont(_font);
    const QFontMetrics metrics(_font);
    const int left = iconRect.right() + 1 + kGap;
    const int textWidth = width() - left - kPadding;
    const int lineHeight = metrics.height();
    const int block = static_cast<int>(_lines.size()) * lineHeight;
    int top = (height() - block) / 2;
    for (const QString &line : _lines) {
        painter.drawText(QRect(left, top, textWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         metrics.elidedText(line, Qt::ElideRight, textWidth));
        top += lineHeight;
    }
}

} // namespace vendrel
