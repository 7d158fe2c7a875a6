/*
 * Keeps styled console text as a queue of lines and reports what each change did to it. A segment
 * is split at its line feeds: each piece joins the last line, and each line feed opens a new one.
 * Trimming then works from the front, first by whole lines and then inside the single line left.
 * The running character total must match the sum of the line lengths, because trimming decides by
 * it.
 */
#include "utils/console_render_buffer.h"

namespace vendrel {

ConsoleRenderBuffer::ConsoleRenderBuffer() { _lines.emplace_back(); }

// Trimming runs once after the whole batch, so the buffer may exceed its limits in between. The
// appended pieces are reported in full, even when the trim drops some of them at once.
ConsoleRenderChange ConsoleRenderBuffer::appendSegments(const QList<ConsoleLogSegment> &segments) {
    ConsoleRenderChange change;
    for (const ConsoleLogSegment &segment : segments) {
        if (!segment.text.isEmpty()) {
            appendInternal(segment, change);
        }
    }
    if (!change.appended.isEmpty()) {
        trim(change);
    }
    return change;
}

ConsoleRenderChange ConsoleRenderBuffer::replace(const QList<ConsoleLogSegment> &segments) {
    clear();
    ConsoleRenderChange change;
    for (const ConsoleLogSegment &segment : segments) {
        if (!segment.text.isEmpty()) {
            appendInternal(segment, change);
        }
    }
    trim(change);
    // The change filled above is thrown away: after a reset a view reads the buffer itself and
    // needs no pieces or counts.
    ConsoleRenderChange reset;
    reset.reset = true;
    return reset;
}

ConsoleRenderChange ConsoleRenderBuffer::clear() {
    _lines.clear();
    // The other methods call back() and front() without a check, so a line must exist again at
    // once.
    _lines.emplace_back();
    _totalChars = 0;
    ConsoleRenderChange reset;
    reset.reset = true;
    return reset;
}

QString ConsoleRenderBuffer::plainText() const {
    QString text;
    text.reserve(_totalChars + qsizetype(_lines.size()));
    bool first = true;
    for (const Line &line : _lines) {
        if (!first) {
            text += QLatin1Char('\n');
        }
        first = false;
        for (const ConsoleLogSegment &segment : line.segments) {
            text += segment.text;
        }
    }
    return text;
}

void ConsoleRenderBuffer::appendInternal(const ConsoleLogSegment &segment, ConsoleRenderChange &change) {
    QString text = segment.text;
    if (text.contains(QLatin1Char('\r'))) {
        // CR LF goes first; in the other order each pair would become two line feeds.
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    }
    const QStringView view(text);
    qsizetype start = 0;
    while (true) {
        const qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0) {
            break;
        }
        // For "a\nb" the loop writes "a" and opens a line, and the call after the loop writes "b".
        // For "a\n" that last piece is empty and the new line stays empty.
        appendPiece(view.mid(start, end - start), segment);
        _lines.emplace_back();
        start = end + 1;
    }
    appendPiece(view.mid(start), segment);
    change.appended.append(segment.copyWith(text));
}

void ConsoleRenderBuffer::appendPiece(QStringView piece, const ConsoleLogSegment &style) {
    if (piece.isEmpty()) {
        return;
    }
    Line &last = _lines.back();
    // The last segment may come from an earlier call, so text streamed in one style grows a single
    // segment.
    if (!last.segments.isEmpty() && last.segments.last().tone == style.tone && last.segments.last().bold == style.bold) {
        last.segments.last().text += piece;
    } else {
        last.segments.append(ConsoleLogSegment{piece.toString(), style.tone, style.bold});
    }
    last.length += piece.size();
    _totalChars += piece.size();
}

void ConsoleRenderBuffer::trim(ConsoleRenderChange &change) {
    if (qsizetype(_lines.size()) <= maxLines && _totalChars <= maxChars) {
        return;
    }
    // The last line stays even when it alone is over the character limit; it is shortened below
    // instead.
    while (_lines.size() > 1 && (qsizetype(_lines.size()) > maxLines || _totalChars > maxChars)) {
        _totalChars -= _lines.front().length;
        _lines.pop_front();
        ++change.droppedLines;
    }
    if (_lines.size() == 1 && _totalChars > maxChars) {
        trimSingleLineFromFront(change);
    }
}

// Walks back from the last segment while the budget lasts. With segments of 300,000 and 250,000
// characters the second stays whole, which leaves 150,000, and the first loses its first 150,000.
void ConsoleRenderBuffer::trimSingleLineFromFront(ConsoleRenderChange &change) {
    Line &line = _lines.front();
    qsizetype budget = maxChars;
    qsizetype firstKept = line.segments.size();
    while (firstKept > 0 && budget > 0) {
        ConsoleLogSegment &segment = line.segments[firstKept - 1];
        if (segment.text.size() <= budget) {
            budget -= segment.text.size();
        } else {
            // Keep the last `budget` characters, one fewer rather than start
            // on the second half of a surrogate pair.
            qsizetype start = segment.text.size() - budget;
            if (segment.text.at(start).isLowSurrogate() && segment.text.at(start - 1).isHighSurrogate()) {
                ++start;
            }
            segment.text = segment.text.mid(start);
            budget = 0;
            // A budget of one that falls on a low surrogate leaves nothing. Leaving before the
            // decrement lets the removal below take the empty segment too.
            if (segment.text.isEmpty()) {
                break;
            }
        }
        --firstKept;
    }
    line.segments.remove(0, firstKept);
    qsizetype kept = 0;
    for (const ConsoleLogSegment &segment : line.segments) {
        kept += segment.text.size();
    }
    // Needs the old length, so it comes before the update.
    change.frontCut += line.length - kept;
    line.length = kept;
    _totalChars = kept;
}

} // namespace vendrel
