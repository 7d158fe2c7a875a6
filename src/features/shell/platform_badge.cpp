/*
 * Lays a badge's text over as many lines as its maximum width needs and paints them beside the
 * icon. The constructor breaks the text once with breakLines; sizeHint and paintEvent both work
 * from the stored lines and the same font, so the size asked for matches what is drawn. The lines
 * are not recomputed later, so a new text takes a new badge.
 */
#include "features/shell/platform_badge.h"

#include "ui_foundation/app_theme.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace vendrel {

namespace {
// Above and below the lines of a badge of more than one.
constexpr int kVerticalPadding = 5;
} // namespace

PlatformBadge::PlatformBadge(const QString &text, int maximumWidth, QWidget *parent)
    : StatusBadge(text, icons::devices, true, std::nullopt, parent),
      _font(AppTheme::font(TextStyle::label)),
      _maximumWidth(maximumWidth) {
    setMaximumWidth(maximumWidth);
    // The width left for text once both side paddings, the icon and its gap are taken off, the
    // same sum that sizeHint adds back.
    _lines = breakLines(_font, text, maximumWidth - kPadding - kIconSize - kGap - kPadding);
}

QStringList PlatformBadge::breakLines(const QFont &font, const QString &text, int width) {
    if (textAdvance(font, text) <= width) {
        return {text};
    }
    // "Cross-platform ·" above the system's name, when each fits a line.
    const QString separator = QStringLiteral(" · ");
    const int at = static_cast<int>(text.indexOf(separator));
    if (at > 0) {
        // For "Cross-platform · Linux Debian 12" the separator is at 14: the first 16 characters,
        // through the dot, are the head, and the tail starts at 17, after the blank.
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
        // A line takes its first word whatever the width; a word that is too wide then stands
        // alone until the loop below shortens it.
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
    // A single line keeps the standard height and is measured from the full label.
    if (_lines.size() <= 1) {
        const int text = textAdvance(_font, label());
        return {std::min(_maximumWidth, kPadding + kIconSize + kGap + text + kPadding), kHeight};
    }
    int widest = 0;
    for (const QString &line : _lines) {
        widest = std::max(widest, textAdvance(_font, line));
    }
    const int height = std::max(kHeight, static_cast<int>(_lines.size()) * metrics.height() + 2 * kVerticalPadding);
    return {std::min(_maximumWidth, kPadding + kIconSize + kGap + widest + kPadding), height};
}

void PlatformBadge::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // One line: fully rounded ends; more: the same corners on a taller card.
    const QRect text = paintPillAndIcon(painter, std::min<qreal>(kHeight / 2, (height() - 1) / 2.0));
    painter.setFont(_font);
    const QFontMetrics metrics(_font);
    const int left = text.left();
    const int textWidth = text.width();
    const int lineHeight = metrics.height();
    const int block = static_cast<int>(_lines.size()) * lineHeight;
    int top = (height() - block) / 2;
    for (const QString &line : _lines) {
        // Shortened again, because the layout may give the badge less room than its lines were
        // broken for.
        painter.drawText(QRect(left, top, textWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         metrics.elidedText(line, Qt::ElideRight, textWidth));
        top += lineHeight;
    }
}

} // namespace vendrel
