#pragma once

#include "utils/console_render_buffer.h"
#include "widgets/console_tone_palette.h"

#include <QPlainTextEdit>
#include <QTextCharFormat>

#include <array>

namespace vendrel {

// The read-only console list: mirrors a ConsoleRenderBuffer in a plain text
// document, change by change, each piece inserted as plain text with its
// tone's character format (never markup). Text can be selected across lines
// and copied through the default context menu; the selection survives text
// streaming in and old lines falling out at the front.
class ConsoleLogView : public QPlainTextEdit {
    Q_OBJECT

public:
    // Monospace text of 12.5 px. (The plain text layout keeps the font's own
    // line spacing; it has no line-height setting.)
    static constexpr double fontPixelSize = 12.5;

    explicit ConsoleLogView(QWidget *parent = nullptr);

    void setTonePalette(const ConsoleTonePalette &palette);
    const ConsoleTonePalette &tonePalette() const { return _palette; }
    // Space between the frame and the text, in pixels.
    void setInnerMargin(int margin);

    // Redraws the whole buffer.
    void showBuffer(const ConsoleRenderBuffer &buffer);
    // Mirrors one change of the buffer; a reset redraws it whole. With
    // toEnd it then jumps to the end, the scroll bar repainted once for all.
    void applyChange(const ConsoleRenderBuffer &buffer, const ConsoleRenderChange &change, bool toEnd = false);
    // Forgets the buffer (its owner is going away); the text stays.
    void detachBuffer() { _shown = nullptr; }

    // Pixels between the current scroll position and the end.
    double distanceFromEndPx() const;
    void scrollToEnd();
    // Height of one console line in pixels.
    double lineHeightPx() const;

    QTextCharFormat formatFor(ConsoleLogTone tone, bool bold) const { return _formats[formatIndex(tone, bold)]; }

Q_SIGNALS:
    // The scroll position moved by the user (wheel, scroll bar, keys, a
    // resize), not by the view's own changes or scrollToEnd.
    void userScrolled(double distanceFromEndPx);

private:
    static size_t formatIndex(ConsoleLogTone tone, bool bold) { return size_t(tone) * 2 + (bold ? 1 : 0); }
    void rebuildFormats();
    void insertAtEnd(QTextCursor &cursor, const ConsoleLogSegment &segment);

    ConsoleTonePalette _palette;
    std::array<QTextCharFormat, 16> _formats;
    const ConsoleRenderBuffer *_shown = nullptr;
    int _ownScrolling = 0;
};

} // namespace vendrel
