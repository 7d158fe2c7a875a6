#include "utils/smooth_console_buffer.h"

namespace vendrel {

namespace {
bool isBreakingSpace(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 9 && u <= 13) || u == 32;
}
} // namespace

QString SmoothConsoleBuffer::add(const QString &text) {
    if (text.isEmpty()) {
        return QString();
    }
    _pending += text;
    qsizetype release = _pending.size();
    while (release > 0 && !isBreakingSpace(_pending.at(release - 1))) {
        --release;
    }
    if (release == 0) {
        return QString();
    }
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
