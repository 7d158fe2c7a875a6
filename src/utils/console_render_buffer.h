#pragma once

#include "utils/console_log_formatter.h"

#include <QList>
#include <QString>

#include <deque>

namespace vendrel {

// What one change did to a render buffer, in the order it happened, so that a
// view can mirror the buffer without redrawing it: the pieces appended at the
// end (line breaks as LF), then the whole lines dropped from the front, then
// the characters cut from the front of the one line left. A reset means the
// buffer was rebuilt and a view redraws it whole.
struct ConsoleRenderChange {
    bool reset = false;
    QList<ConsoleLogSegment> appended;
    qsizetype droppedLines = 0;
    qsizetype frontCut = 0;

    bool isEmpty() const { return !reset && appended.isEmpty() && droppedLines == 0 && frontCut == 0; }
};

// The styled lines a console view shows, bounded in lines and characters and
// trimmed from the front. There is always at least one line; the last one is
// being written. Line breaks are not counted as characters. Within a line,
// neighbouring segments never share tone and bold.
class ConsoleRenderBuffer {
public:
    static constexpr qsizetype maxLines = 5000;
    static constexpr qsizetype maxChars = 400000;

    struct Line {
        QList<ConsoleLogSegment> segments;
        qsizetype length = 0;
    };

    ConsoleRenderBuffer();

    // Appends the segments with text in order (CR LF and lone CR read as LF),
    // then trims when something was appended.
    ConsoleRenderChange appendSegments(const QList<ConsoleLogSegment> &segments);
    // Clears, appends all of them, then trims.
    ConsoleRenderChange replace(const QList<ConsoleLogSegment> &segments);
    // Back to one empty line.
    ConsoleRenderChange clear();

    qsizetype lineCount() const { return qsizetype(_lines.size()); }
    const Line &line(qsizetype index) const { return _lines.at(size_t(index)); }
    qsizetype totalChars() const { return _totalChars; }
    // Empty for a view: no character and a single line (line breaks alone
    // make a buffer that is not empty).
    bool isEmpty() const { return _totalChars == 0 && _lines.size() == 1; }
    // The lines joined with LF.
    QString plainText() const;

private:
    void appendInternal(const ConsoleLogSegment &segment, ConsoleRenderChange &change);
    void appendPiece(QStringView piece, const ConsoleLogSegment &style);
    void trim(ConsoleRenderChange &change);
    void trimSingleLineFromFront(ConsoleRenderChange &change);

    std::deque<Line> _lines;
    qsizetype _totalChars = 0;
};

} // namespace vendrel
