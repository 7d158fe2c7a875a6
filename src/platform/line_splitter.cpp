#include "platform/line_splitter.h"

#include <QStringDecoder>

namespace vendrel {

void LineSplitter::emitLine(const QByteArray &bytes, QStringList &out) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (!decoder.hasError()) {
        out.append(text);
    }
}

QStringList LineSplitter::feed(const QByteArray &chunk) {
    QStringList lines;
    for (const char c : chunk) {
        if (_afterCarriageReturn) {
            _afterCarriageReturn = false;
            if (c == '\n') {
                continue; // the LF of a CR LF pair
            }
        }
        if (c == '\n' || c == '\r') {
            emitLine(_pending, lines);
            _pending.clear();
            _afterCarriageReturn = c == '\r';
            continue;
        }
        _pending.append(c);
    }
    return lines;
}

QStringList LineSplitter::finish() {
    QStringList lines;
    if (!_pending.isEmpty()) {
        emitLine(_pending, lines);
        _pending.clear();
    }
    _afterCarriageReturn = false;
    return lines;
}

} // namespace vendrel
