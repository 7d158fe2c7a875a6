/*
 * Cuts streamed text after its last white space and keeps the rest in _pending until more text
 * arrives or flush() hands it out. What add() returns, followed by what is pending, is the input
 * in its order, with nothing dropped unless the buffer is cleared.
 */
#include "utils/smooth_console_buffer.h"

namespace vendrel {

namespace {
// A no-break space (U+00A0) does not count, so words joined by one stay together.
bool isBreakingSpace(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 9 && u <= 13) || u == 32;
}
} // namespace

QString SmoothConsoleBuffer::add(const QString &text) {
    if (text.isEmpty()) {
        return QString();
    }
    if (_pending.isEmpty()) {
        // Nothing held back: the text is read where it is and copied only
        // in part, so a large piece costs no copy of itself.
        qsizetype release = text.size();
        while (release > 0 && !isBreakingSpace(text.at(release - 1))) {
            --release;
        }
        qsizetype visible = 0;
        while (visible < release && isBreakingSpace(text.at(visible))) {
            ++visible;
        }
        // Holds both for white space alone and for text without any (both counts are 0): all of it
        // waits.
        if (visible == release) {
            _pending = text;
            return QString();
        }
        // "ab cd" gives release 3: "cd" waits and "ab " is returned.
        _pending = text.mid(release);
        return release == text.size() ? text : text.left(release);
    }
    _pending += text;
    qsizetype release = _pending.size();
    while (release > 0 && !isBreakingSpace(_pending.at(release - 1))) {
        --release;
    }
    if (release == 0) {
        return QString();
    }
    // Looks for one visible character in the part to release; without one, all of it stays
    // pending.
    for (qsizetype i = 0; i < release; ++i) {
        if (!isBreakingSpace(_pending.at(i))) {
            QString ready = _pending.left(release);
            _pending.remove(0, release);
            return ready;
        }
    }
    return QString();
}

QString SmoothConsoleBuffer::flush() {
    QString pending = _pending;
    _pending.clear();
    return pending;
}

} // namespace vendrel
