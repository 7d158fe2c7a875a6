/*
 * Measures and paints wrapped plain text with extra line breaks where a line would split what
 * belongs together. heightForWidth and paintEvent each work out the room the text has and ask
 * _shownText for the text broken to that room; when it comes back no longer than it was, QLabel
 * does the work. Shown texts and heights are cached by width, and each cache is emptied once the
 * inputs it remembers differ.
 */
#include "widgets/wrapping_label.h"

#include "widgets/kept_line_breaks.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>

#include <algorithm>

namespace vendrel {

WrappingLabel::WrappingLabel(QWidget *parent) : QLabel(parent) {}

bool WrappingLabel::_breaksItsOwnLines() const {
    if (!wordWrap() || buddy() != nullptr) {
        return false;
    }
    const QString current = text();
    if (current.isEmpty()) {
        return false;
    }
    // With the automatic format QLabel asks the same mightBeRichText, so both take the same texts
    // for plain.
    const bool plain =
        textFormat() == Qt::PlainText || (textFormat() == Qt::AutoText && !Qt::mightBeRichText(current));
    // Selectable text is laid out by a text document of QLabel's own.
    return plain && (textInteractionFlags() &
                     (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable)) == 0;
}

Qt::Alignment WrappingLabel::_visualAlignment() const {
    // The direction comes from the text, not from the widget: AlignLeft on a right-to-left text
    // becomes right, unless AlignAbsolute is set.
    return QStyle::visualAlignment(text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight, alignment());
}

int WrappingLabel::_paintIndent() const {
    if (indent() >= 0) {
        return indent();
    }
    // No indent given: a framed label keeps half an "x" from its frame.
    return frameWidth() > 0 ? fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - margin() : 0;
}

QRect WrappingLabel::_textRect() const {
    QRect rect = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    // The indent is taken off only at the sides the text is aligned to; a centred direction gets
    // none.
    const int in = _paintIndent();
    if (in > 0) {
        const Qt::Alignment align = _visualAlignment();
        if (align & Qt::AlignLeft) {
            rect.setLeft(rect.left() + in);
        }
        if (align & Qt::AlignRight) {
            rect.setRight(rect.right() - in);
        }
        if (align & Qt::AlignTop) {
            rect.setTop(rect.top() + in);
        }
        if (align & Qt::AlignBottom) {
            rect.setBottom(rect.bottom() - in);
        }
    }
    return rect;
}

QString WrappingLabel::_shownText(int width) const {
    const QString current = text();
    // A shown text holds good for one text and one font, so a change of either drops the entries
    // for all widths.
    if (current != _measuredText || font() != _measuredFont) {
        _shown.clear();
        _measuredText = current;
        _measuredFont = font();
    }
    const auto found = _shown.constFind(width);
    if (found != _shown.cend()) {
        return *found;
    }
    // Dragging a window's edge asks for a new width at every step. The limit keeps the cache
    // small, and emptying it costs no more than working the texts out again.
    if (_shown.size() >= 32) {
        _shown.clear();
    }
    const QString shown = withLinesKeptWhole(current, font(), const_cast<WrappingLabel *>(this), width);
    _shown.insert(width, shown);
    return shown;
}

int WrappingLabel::heightForWidth(int width) const {
    const HeightKey key{text(), font(), alignment(), textFormat(), wordWrap(), margin(), indent(), contentsMargins(),
                        minimumHeight()};
    // The setters of QLabel and QWidget are not virtual, so they cannot empty this cache; each
    // call compares the inputs instead.
    if (!(key == _heightKey)) {
        _heights.clear();
        _heightKey = key;
    }
    const auto found = _heights.constFind(width);
    if (found != _heights.cend()) {
        return *found;
    }
    if (_heights.size() >= 32) {
        _heights.clear();
    }
    const int height = _measureHeight(width);
    _heights.insert(width, height);
    return height;
}

int WrappingLabel::_measureHeight(int width) const {
    if (!_breaksItsOwnLines()) {
        return QLabel::heightForWidth(width);
    }
    // The room QLabel measures its text in: the width less the contents
    // margins, the margin on both sides and the indent on one.
    const QFontMetrics metrics = fontMetrics();
    const Qt::Alignment align = _visualAlignment();
    int extraWidth = 2 * margin();
    int extraHeight = 2 * margin();
    // For a framed label without an indent this is about twice what _paintIndent gives: with an
    // "x" 8 px wide and no margin, 8 here and 4 there. The room measured is therefore no wider
    // than the room painted in.
    const int in = indent() >= 0 ? indent()
                                 : (frameWidth() > 0 ? metrics.horizontalAdvance(QLatin1Char('x')) - 2 * margin() : 0);
    if (in > 0) {
        if (align & (Qt::AlignLeft | Qt::AlignRight)) {
            extraWidth += in;
        }
        if (align & (Qt::AlignTop | Qt::AlignBottom)) {
            extraHeight += in;
        }
    }
    const QMargins contents = contentsMargins();
    // A width of 200 with a margin of 4, a left indent of 10 and no contents margins leaves 200 -
    // 18 = 182.
    const int room = width - extraWidth - contents.left() - contents.right();
    const QString shown = _shownText(room);
    // The same length is taken to mean that no break was added.
    if (shown.size() == text().size()) {
        return QLabel::heightForWidth(width);
    }
    // Only the height of the bounds is used, so centring inside the measuring box does not matter.
    const int flags = int((align & ~(Qt::AlignVCenter | Qt::AlignHCenter)) | Qt::TextWordWrap);
    const QRect bounds = metrics.boundingRect(0, 0, room, 2000, flags, shown);
    return std::max(bounds.height() + extraHeight + contents.top() + contents.bottom(), minimumHeight());
}

void WrappingLabel::paintEvent(QPaintEvent *event) {
    if (!_breaksItsOwnLines()) {
        QLabel::paintEvent(event);
        return;
    }
    const QRect rect = _textRect();
    const QString shown = _shownText(rect.width());
    if (shown.size() == text().size()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    // QLabel's paintEvent is not called on this path, so the frame, the palette and the disabled
    // look are seen to here.
    drawFrame(&painter);
    QStyleOption option;
    option.initFrom(this);
    style()->drawItemText(&painter, rect, int(_visualAlignment() | Qt::TextWordWrap), option.palette, isEnabled(),
                          shown, foregroundRole());
}

QStringList WrappingLabel::shownLines() const {
    const QRect rect = _textRect();
    // The same text and rectangle as in paintEvent, so the lines match what is painted.
    const QString shown = _breaksItsOwnLines() ? _shownText(rect.width()) : text();
    return laidOutLines(shown, font(), const_cast<WrappingLabel *>(this), rect.width(), wordWrap());
}

} // namespace vendrel
