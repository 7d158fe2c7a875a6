/*
 * Shows a ConsoleRenderBuffer as a read-only text document with coloured segments. showBuffer
 * rebuilds the document from the buffer, while applyChange edits it in place, appending at the end
 * and removing at the front, and falls back to showBuffer when it cannot. Both keep the reader's
 * scroll position unless asked to follow the end. _ownScrolling is raised during such work so that
 * userScrolled reports only other scroll changes.
 */
#include "widgets/console_log_view.h"

#include "ui_foundation/app_theme.h"
#include "widgets/console_scroll_bar.h"

#include <QPalette>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cmath>

namespace vendrel {

namespace {
// Marks the view's own scroll changes so that they are not taken for the
// user's.
class OwnScrolling {
public:
    // A depth rather than a flag, because guards nest: applyChange holds one while scrollToEnd
    // adds another, and the inner one's end must not unmask the outer.
    explicit OwnScrolling(int &depth) : _depth(depth) { ++_depth; }
    ~OwnScrolling() { --_depth; }
    OwnScrolling(const OwnScrolling &) = delete;
    OwnScrolling &operator=(const OwnScrolling &) = delete;

private:
    int &_depth;
};

// Weighs the scroll bar's changes once, when the edit is done.
class HeldScrollBar {
public:
    // For a bar of another type the cast gives null and the guard does nothing.
    explicit HeldScrollBar(QScrollBar *bar) : _bar(qobject_cast<ConsoleScrollBar *>(bar)) {
        if (_bar) {
            _bar->hold();
        }
    }
    ~HeldScrollBar() {
        if (_bar) {
            _bar->release();
        }
    }
    HeldScrollBar(const HeldScrollBar &) = delete;
    HeldScrollBar &operator=(const HeldScrollBar &) = delete;

private:
    ConsoleScrollBar *_bar;
};
} // namespace

ConsoleLogView::ConsoleLogView(QWidget *parent) : QPlainTextEdit(parent) {
    // Installed before the connection below, which would otherwise be made to the bar this one
    // replaces.
    setVerticalScrollBar(new ConsoleScrollBar(this));
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setFrameShape(QFrame::NoFrame);

    QFont font = AppTheme::monospaceFont(13);
    // Converts pixels to points for the screen's density: at 96 dpi, 12 pixels become 12 * 72 / 96
    // = 9 points. The lower bound of 1 prevents a division by zero.
    font.setPointSizeF(fontPixelSize * 72.0 / std::max(1, logicalDpiY()));
    setFont(font);
    document()->setDefaultFont(font);

    // A base colour in the darker half of the lightness range selects the dark tones.
    _palette = palette().color(QPalette::Base).lightness() < 128 ? ConsoleTonePalette::dark()
                                                                 : ConsoleTonePalette::light();
    rebuildFormats();

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (_ownScrolling == 0) {
            Q_EMIT userScrolled(distanceFromEndPx());
        }
    });
}

void ConsoleLogView::setTonePalette(const ConsoleTonePalette &palette) {
    if (palette == _palette) {
        return;
    }
    _palette = palette;
    rebuildFormats();
    if (_shown != nullptr) {
        // Text already in the document carries the old formats, so it is inserted anew. _shown is
        // a plain pointer, so the buffer must still exist at this point.
        showBuffer(*_shown);
    }
}

void ConsoleLogView::setInnerMargin(int margin) { document()->setDocumentMargin(margin); }

// Prepares one format for each pair of tone and weight, 16 in all, so that inserting a segment is
// a lookup. The loop's bound has to cover each tone a segment can have.
void ConsoleLogView::rebuildFormats() {
    for (int tone = 0; tone < 8; ++tone) {
        for (const bool bold : {false, true}) {
            QTextCharFormat format;
            format.setForeground(_palette.color(ConsoleLogTone(tone)));
            format.setFontWeight(bold ? QFont::Bold : QFont::Normal);
            _formats[formatIndex(ConsoleLogTone(tone), bold)] = format;
        }
    }
}

double ConsoleLogView::lineHeightPx() const { return fontMetrics().lineSpacing(); }

double ConsoleLogView::distanceFromEndPx() const {
    const QScrollBar *bar = verticalScrollBar();
    // QPlainTextEdit scrolls by lines, not pixels: a maximum of 100, a value of 97 and a spacing
    // of 15 give 45.
    return double(bar->maximum() - bar->value()) * lineHeightPx();
}

void ConsoleLogView::scrollToEnd() {
    OwnScrolling own(_ownScrolling);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void ConsoleLogView::insertAtEnd(QTextCursor &cursor, const ConsoleLogSegment &segment) {
    cursor.insertText(segment.text, _formats[formatIndex(segment.tone, segment.bold)]);
}

void ConsoleLogView::showBuffer(const ConsoleRenderBuffer &buffer) {
    OwnScrolling own(_ownScrolling);
    _shown = &buffer;
    const int scroll = verticalScrollBar()->value();
    // Read before the clear, which collapses the scroll range.
    const bool atEnd = scroll >= verticalScrollBar()->maximum();
    document()->clear();
    QTextCursor cursor(document());
    // One edit block makes the layout run once for the whole text instead of once per segment.
    cursor.beginEditBlock();
    for (qsizetype i = 0; i < buffer.lineCount(); ++i) {
        // A cleared document already has one empty block, so three lines need only two new ones.
        if (i > 0) {
            cursor.insertBlock();
        }
        for (const ConsoleLogSegment &segment : buffer.line(i).segments) {
            insertAtEnd(cursor, segment);
        }
    }
    cursor.endEditBlock();
    // A reader at the end stays at the new end; otherwise the old value is restored, and the bar
    // limits it if the text is now shorter.
    verticalScrollBar()->setValue(atEnd ? verticalScrollBar()->maximum() : scroll);
}

// The change must lead from what the document shows to the buffer's present state. The order is
// append, drop whole lines, then cut the new first line, so frontCut counts from the start of the
// line left after the drop.
void ConsoleLogView::applyChange(const ConsoleRenderBuffer &buffer, const ConsoleRenderChange &change, bool toEnd) {
    HeldScrollBar held(verticalScrollBar());
    // An incremental change makes sense only against the buffer already on display.
    if (change.reset || _shown != &buffer) {
        showBuffer(buffer);
        if (toEnd) {
            scrollToEnd();
        }
        return;
    }
    if (change.isEmpty()) {
        return;
    }
    OwnScrolling own(_ownScrolling);
    QTextDocument *doc = document();
    // The user's selection is a cursor of the document and moves with the
    // text; only a selection that touches the very end would grow with the
    // appended text, so that one is put back.
    const QTextCursor selection = textCursor();
    // characterCount includes the final block separator, so the last cursor position is one less:
    // "abc" counts 4 and ends at 3.
    const int endBefore = doc->characterCount() - 1;
    const bool selectionTouchesEnd =
        selection.hasSelection() && (selection.anchor() == endBefore || selection.position() == endBefore);
    // Kept as numbers because the cursor copy itself moves with the edits below.
    const int anchorBefore = selection.anchor();
    const int positionBefore = selection.position();

    // The append and each removal are separate edits: the layout redoes the
    // blocks between the first and the last change of one edit, so one edit
    // spanning the front and the end would relayout the whole document.
    QTextCursor cursor(doc);
    if (!change.appended.isEmpty()) {
        cursor.beginEditBlock();
        cursor.movePosition(QTextCursor::End);
        for (const ConsoleLogSegment &segment : change.appended) {
            insertAtEnd(cursor, segment);
        }
        cursor.endEditBlock();
    }
    int removedLayoutLines = 0;
    int removedChars = 0;
    if (change.droppedLines > 0) {
        QTextBlock block = doc->firstBlock();
        for (qsizetype i = 0; i < change.droppedLines && block.isValid(); ++i) {
            // Counted before removal, in wrapped lines as the scroll bar counts them: a line
            // wrapped onto three rows counts 3, and one without layout counts 1.
            removedLayoutLines += std::max(1, block.lineCount());
            block = block.next();
        }
        // Ending at the start of the first kept block removes the last dropped line's break too.
        // If no block is left, the whole text goes.
        const int end = block.isValid() ? block.position() : doc->characterCount() - 1;
        cursor.setPosition(0);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        removedChars += end;
        cursor.removeSelectedText();
    }
    if (change.frontCut > 0) {
        cursor.setPosition(0);
        // Block length includes the separator, so the cut stops before it and never joins two
        // lines: a cut of 50 in a line of 10 characters removes 10.
        cursor.setPosition(int(std::min<qsizetype>(change.frontCut, doc->firstBlock().length() - 1)),
                           QTextCursor::KeepAnchor);
        removedChars += cursor.selectionEnd();
        cursor.removeSelectedText();
    }

    if (removedLayoutLines > 0) {
        // Keep the lines the reader looks at in place while older ones fall
        // out above them.
        QScrollBar *bar = verticalScrollBar();
        bar->setValue(std::max(0, bar->value() - removedLayoutLines));
    }
    if (selectionTouchesEnd) {
        QScrollBar *bar = verticalScrollBar();
        const int scroll = bar->value();
        QTextCursor restored(doc);
        // Both ends shift by the characters removed in front, and an end that was itself removed
        // lands at 0. With 15 removed, 10 to 40 becomes 0 to 25. Setting the anchor first keeps
        // the selection's direction.
        restored.setPosition(std::max(0, anchorBefore - removedChars));
        restored.setPosition(std::max(0, positionBefore - removedChars), QTextCursor::KeepAnchor);
        setTextCursor(restored);
        // Setting the cursor may scroll it into view, so the position is put back.
        bar->setValue(scroll);
    }
    // Comes last so that following the end overrides the positions restored above.
    if (toEnd) {
        scrollToEnd();
    }
}

} // namespace vendrel
