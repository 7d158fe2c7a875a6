/*
 * Paints text that is shrunk, wrapped or cut to the width it gets, with an optional icon before
 * it. Painting, the elision query and the height calculation get their lines from _wrapped, so
 * they agree on what is shown. Results are cached by width, for layouts ask about the same widths
 * repeatedly. A setter that changes what fits must therefore call _forgetLines before new lines
 * are asked for, while alignment and colour need just a repaint.
 */
#include "widgets/elided_label.h"

#include "widgets/material_icons.h"
#include "widgets/self_painted_view.h"

#include <QPainter>
#include <QTextLayout>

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
    // Setting the same text again keeps the caches and causes no new layout.
    if (text == _text) {
        return;
    }
    _text = text;
    setAccessibleName(_text);
    _forgetLines();
    updateGeometry();
    update();
}

void ElidedLabel::setTextStyle(TextStyle style) {
    // Measuring and painting use _font; setFont below keeps the widget's own font equal to it.
    _font = AppTheme::font(style);
    _forgetLines();
    setFont(_font);
    updateGeometry();
}

void ElidedLabel::setWeight(QFont::Weight weight) {
    if (_font.weight() == weight) {
        return;
    }
    QFont f = _font;
    f.setWeight(weight);
    _font = f;
    _forgetLines();
    setFont(_font);
    updateGeometry();
}

void ElidedLabel::setColor(ThemeColor color) {
    // Kept whole (it may differ in another theme); drawn again only when it
    // looks different now.
    const QColor before = currentColor();
    _color = std::move(color);
    if (currentColor() != before) {
        update();
    }
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
    _alignment = alignment;
    update();
}

void ElidedLabel::setShrinkSizes(const QList<int> &pixelSizes) {
    _shrinkSizes = pixelSizes;
    _forgetLines();
    updateGeometry();
    update();
}

void ElidedLabel::setMaximumLines(int lines) {
    _maxLines = std::max(1, lines);
    _forgetLines();
    // One line has a fixed height. With more, the height depends on the width, so the policy makes
    // layouts ask heightForWidth.
    QSizePolicy policy(QSizePolicy::Preferred, _maxLines > 1 ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    policy.setHeightForWidth(_maxLines > 1);
    setSizePolicy(policy);
    updateGeometry();
    update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
    _elideMode = mode;
    _forgetLines();
    update();
}

void ElidedLabel::setLeadingIcon(char16_t glyph, int size, ThemeColor color, int gap) {
    // An icon that appears, vanishes or changes size or gap alters the room left for the text.
    // Swapping one glyph for another at the same size and gap needs a repaint but no new layout.
    const bool moved = (glyph == 0) != (_icon == 0) || (glyph != 0 && (size != _iconSize || gap != _iconGap));
    const QColor before = _iconColor(AppTheme::current());
    // The new colour must be evaluated before it is moved into _iconColor below.
    const bool redrawn = moved || glyph != _icon || color(AppTheme::current()) != before;
    _icon = glyph;
    _iconSize = size;
    _iconGap = gap;
    _iconColor = std::move(color);
    if (moved) {
        // The text has another width to fit in.
        _forgetLines();
        updateGeometry();
    }
    if (redrawn) {
        update();
    }
}

QRect ElidedLabel::_textRect() const { return contentsRect().adjusted(_indent(), 0, 0, 0); }

namespace {

// Characters a line can show at most, far more than the widest screen
// holds: a longer text is measured by the part of it a line can show, so
// that its length costs nothing.
constexpr qsizetype kShownCharacters = 4096;

// The part of a text that lines cut in the given way can show: its start,
// or its end, or both ends.
QString shownPart(const QString &text, Qt::TextElideMode mode, qsizetype lines) {
    // The limit grows with the lines: three may use 3 * 4096 = 12288 characters. A cut in the
    // middle keeps half the limit from either end, 2048 each for one line.
    const qsizetype limit = kShownCharacters * std::max<qsizetype>(1, lines);
    if (text.size() <= limit) {
        return text;
    }
    switch (mode) {
    case Qt::ElideLeft: return text.right(limit);
    case Qt::ElideMiddle: return text.left(limit / 2) + text.right(limit / 2);
    default: return text.left(limit);
    }
}

// Line breaks never split the one line.
QString oneLine(const QString &text, Qt::TextElideMode mode = Qt::ElideRight, qsizetype lines = 1) {
    // Cutting first bounds the work of the replacement. A newline becomes one space, so the length
    // shrinks by the cut alone, which _wrapped relies on to detect it.
    QString line = shownPart(text, mode, lines);
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line;
}

} // namespace

QFont ElidedLabel::displayedFont() const { return _fontAt(_textRect().width()); }

namespace {

// Keeps the newest of a few measurements, one per width.
template <typename Entry>
Entry &keepNewest(QList<Entry> &entries, Entry entry, int kept) {
    // New entries go in front, so the last is the oldest measured; looking an entry up does not
    // renew it. The returned reference holds until the list changes again.
    if (entries.size() >= kept) {
        entries.removeLast();
    }
    entries.prepend(std::move(entry));
    return entries.first();
}

template <typename Entry>
const Entry *findWidth(const QList<Entry> &entries, int width) {
    for (const Entry &entry : entries) {
        if (entry.width == width) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

QFont ElidedLabel::_fontAt(int width) const {
    // The full-size font stays if the line fits. Otherwise the shrink sizes are tried in list
    // order, which should run from large to small: with 13, 12, 11 and a text that first fits at
    // 12, the loop stops there. If none fits, 11 remains and _wrapped cuts the text.
    if (const ChosenFont *chosen = findWidth(_chosenFonts, width)) {
        return chosen->font;
    }
    // Counts actual measuring; a width answered from the cache leaves the count alone.
    ++_measurements;
    const QString line = oneLine(_text, _elideMode);
    QFont font = _font;
    if (textAdvance(font, line) > width) {
        for (const int pixels : _shrinkSizes) {
            font.setPixelSize(pixels);
            if (textAdvance(font, line) <= width) {
                break;
            }
        }
    }
    keepNewest(_chosenFonts, ChosenFont{width, font}, kWidthsKept);
    return font;
}

void ElidedLabel::_forgetLines() {
    _measured.clear();
    _chosenFonts.clear();
    // A negative advance tells sizeHint to measure again.
    _advance = -1;
}

QStringList ElidedLabel::_wrapped(int width, bool *elided) const {
    if (const Measured *known = findWidth(_measured, width)) {
        *elided = known->elided;
        return known->lines;
    }
    // The elide mode applies to a single line; wrapped text is cut at its end whatever the mode.
    const QString text = oneLine(_text, _maxLines <= 1 ? _elideMode : Qt::ElideRight, _maxLines);
    if (_maxLines <= 1) {
        const QString shown = QFontMetrics(_fontAt(width)).elidedText(text, _elideMode, width);
        ++_measurements;
        *elided = shown != text || text.size() < _text.size();
        return keepNewest(_measured, Measured{width, QStringList{shown}, *elided}, kWidthsKept).lines;
    }
    ++_measurements;
    *elided = false;
    // Empty text gives one blank line, so callers get at least one entry.
    if (text.isEmpty()) {
        return keepNewest(_measured, Measured{width, QStringList{QString()}, false}, kWidthsKept).lines;
    }
    const int lineWidth = std::max(1, width);
    const QFontMetrics metrics(_font);
    QTextLayout layout(text, _font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList shown;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(lineWidth);
        // With three lines allowed, two entries in the list mean this is the third. It takes
        // everything from its start to the end of the text, not just what the layout put on it.
        if (shown.size() == _maxLines - 1) {
            // The last line takes the rest, cut if it does not fit.
            QString rest = text.mid(line.textStart());
            // Trailing spaces go before the comparison, so losing them does not count as elision.
            while (rest.endsWith(QLatin1Char(' '))) {
                rest.chop(1);
            }
            const QString last = metrics.elidedText(rest, Qt::ElideRight, lineWidth);
            *elided = last != rest || text.size() < _text.size();
            shown << last;
            break;
        }
        // The layout's range for a line includes the spaces it broke at, which are trimmed here.
        QString part = text.mid(line.textStart(), line.textLength());
        while (part.endsWith(QLatin1Char(' '))) {
            part.chop(1);
        }
        shown << part;
    }
    layout.endLayout();
    return keepNewest(_measured, Measured{width, shown, *elided}, kWidthsKept).lines;
}

QStringList ElidedLabel::lines(int width) const {
    bool elided = false;
    return _wrapped(width, &elided);
}

QString ElidedLabel::displayedText() const { return lines(_textRect().width()).join(QLatin1Char('\n')); }

bool ElidedLabel::isElided() const {
    bool elided = false;
    _wrapped(_textRect().width(), &elided);
    return elided;
}

int ElidedLabel::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics(_font);
    const int icon = _icon == 0 ? 0 : _iconSize;
    if (_maxLines <= 1) {
        return std::max(icon, metrics.height()) + margins.top() + margins.bottom();
    }
    // Takes off the margins and the icon's indent, so the lines are counted at the width _textRect
    // will give them.
    const qsizetype count =
        std::max<qsizetype>(1, lines(width - margins.left() - margins.right() - _indent()).size());
    // The last line adds its height without the gap to a next one: three lines of height 18 and
    // spacing 20 need 2 * 20 + 18 = 58.
    const int text = static_cast<int>(count - 1) * metrics.lineSpacing() + metrics.height();
    return std::max(icon, text) + margins.top() + margins.bottom();
}

QSize ElidedLabel::sizeHint() const {
    // The natural width does not depend on the widget's width, so one cached number is enough. The
    // height is for one line; wrapped text gets its height from heightForWidth.
    if (_advance < 0) {
        ++_measurements;
        _advance = textAdvance(_font, shownPart(_text, _elideMode, _maxLines));
    }
    const QFontMetrics metrics = QFontMetrics(_font);
    return {_indent() + _advance + 1, std::max(_icon == 0 ? 0 : _iconSize, metrics.height())};
}

QSize ElidedLabel::minimumSizeHint() const {
    QFont smallest = _font;
    if (!_shrinkSizes.isEmpty()) {
        // Takes the last shrink size as the smallest, another reason for listing them in falling
        // order.
        smallest.setPixelSize(_shrinkSizes.last());
    }
    const QFontMetrics metrics = QFontMetrics(_font);
    const QSize hint = sizeHint();
    // The label may shrink to about one letter and an ellipsis, but a shorter text does not ask
    // for more than its own hint.
    return {std::min(hint.width(), _indent() + QFontMetrics(smallest).horizontalAdvance(QStringLiteral("M…"))),
            hint.height()};
}

void ElidedLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QColor color = _color(AppTheme::current());
    if (!isEnabled()) {
        color = withAlpha(color, 0.5);
    }
    if (_icon != 0) {
        // Beside the first line, as a row's icon stands at its top.
        const QRect area = contentsRect();
        painter.setPen(_iconColor(AppTheme::current()));
        painter.setFont(materialIconFont(_iconSize));
        painter.drawText(QRect(area.left(), area.top(), _iconSize, _iconSize), Qt::AlignCenter, glyphText(_icon));
    }
    painter.setPen(color);
    if (_maxLines > 1) {
        painter.setFont(_font);
        const QRect area = _textRect();
        const QFontMetrics metrics(_font);
        // Wrapped lines are stacked from the top, so just the horizontal part of the alignment
        // applies to them.
        const int horizontal = static_cast<int>(_alignment & Qt::AlignHorizontal_Mask);
        int top = area.top();
        for (const QString &line : lines(area.width())) {
            painter.drawText(QRect(area.left(), top, area.width(), metrics.height()),
                             horizontal | Qt::AlignVCenter | Qt::TextSingleLine, line);
            top += metrics.lineSpacing();
        }
        return;
    }
    // A smaller font keeps the line's height and stays centred in it.
    painter.setFont(displayedFont());
    // Both the font and the text are chosen for the width of _textRect, so the cut matches the
    // font it is drawn in.
    painter.drawText(_textRect(), static_cast<int>(_alignment) | Qt::TextSingleLine, displayedText());
}

bool ElidedLabel::event(QEvent *event) {
    // When the helper returns true the event counts as handled and QWidget does not see it.
    return takePolishWithoutStyleSheet(this, event) || QWidget::event(event);
}

} // namespace vendrel
