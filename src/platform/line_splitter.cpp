/*
 * Turns chunks of bytes into lines through state kept between calls: the unfinished line, whether
 * its rest is being dropped, and whether a CR came last. split() finds the line ends, _take()
 * gathers the bytes before them and _end() hands the line on; feed() and finish() add strict
 * decoding. When the stream ends, finish() or splitRest() has to be called to get a last line that
 * had no line end.
 */
#include "platform/line_splitter.h"

#include "utils/strict_utf8.h"

#include <QStringDecoder>

#include <algorithm>

namespace vendrel {

LineSplitter::LineSplitter(qsizetype lineLimit) : _lineLimit(std::max<qsizetype>(1, lineLimit)) {}

std::optional<QString> LineSplitter::decode(QByteArrayView line) {
    // Stateless makes a sequence broken off at the end an error instead of input kept for a next
    // call. The decoding runs when the result becomes a QString, so hasError() has to be asked
    // after that.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(line);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

QString LineSplitter::decodeReplacing(QByteArrayView line) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return decoder.decode(line);
}

void LineSplitter::_take(QByteArrayView piece, const LineSink &onLine) {
    if (_cutting || piece.isEmpty()) {
        return;
    }
    // Between calls _pending holds at most the limit, so room is not negative. With a limit of 8
    // and 6 bytes held, room is 2: a piece of 2 fits whole, while one of 5 adds its first 2 and is
    // cut.
    const qsizetype room = _lineLimit - _pending.size();
    if (piece.size() <= room) {
        _pending.append(piece);
        return;
    }
    _pending.append(piece.first(room));
    // Cut where a character begins, so that the head stays valid UTF-8: a
    // character the bound split is left out whole.
    _pending.chop(incompleteUtf8TailLength(_pending));
    _pending.append(cutMark);
    onLine(_pending);
    _pending.clear();
    _cutting = true;
}

void LineSplitter::_end(const LineSink &onLine) {
    if (!_cutting) {
        onLine(_pending);
    }
    _pending.clear();
    _cutting = false;
}

void LineSplitter::split(QByteArrayView chunk, const LineSink &onLine) {
    const char *at = chunk.data();
    const char *const end = at + chunk.size();
    while (at < end) {
        // The flag outlives the chunk: after "a\r", a chunk "\nb" gives no empty line between a
        // and b.
        if (_afterCarriageReturn) {
            _afterCarriageReturn = false;
            if (*at == '\n') {
                ++at; // the LF of a CR LF pair
                continue;
            }
        }
        const char *stop = std::find_if(at, end, [](char c) { return c == '\n' || c == '\r'; });
        _take(QByteArrayView(at, stop - at), onLine);
        if (stop == end) {
            break;
        }
        _end(onLine);
        _afterCarriageReturn = *stop == '\r';
        at = stop + 1;
    }
}

void LineSplitter::splitRest(const LineSink &onLine) {
    // A line already given cut leaves nothing pending, so it is not given twice.
    if (!_pending.isEmpty()) {
        onLine(_pending);
    }
    _pending.clear();
    _cutting = false;
    _afterCarriageReturn = false;
}

namespace {

// Keeps the lines that are valid UTF-8, decoded.
LineSplitter::LineSink decodedInto(QStringList &lines) {
    return [&lines](QByteArrayView line) {
        if (std::optional<QString> text = LineSplitter::decode(line)) {
            lines.append(std::move(*text));
        }
    };
}

} // namespace

QStringList LineSplitter::feed(const QByteArray &chunk) {
    QStringList lines;
    split(chunk, decodedInto(lines));
    return lines;
}

QStringList LineSplitter::finish() {
    QStringList lines;
    splitRest(decodedInto(lines));
    return lines;
}

} // namespace vendrel
