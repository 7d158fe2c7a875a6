/*
 * Parses one HTTP/1 response that arrives in pieces of any size. feed gathers bytes until the head
 * is complete; parseHead then takes the status, the body framing and whether the connection can be
 * kept, and parseBody moves body bytes out through takeBody, which enforces the size limit. The
 * caller reports the end of the connection with finish, the one way a body without a stated length
 * completes. After completion or failure, further bytes are only noted.
 */
#include "utils/http1_response_parser.h"

#include <QByteArrayView>

#include <algorithm>
#include <cstring>
#include <optional>

namespace vendrel {

namespace {
bool equalsIgnoringCase(QByteArrayView text, QByteArrayView word) {
    return text.compare(word, Qt::CaseInsensitive) == 0;
}

// A plain substring search, so a list such as "Keep-Alive, Upgrade" matches without being split at
// its commas.
bool containsIgnoringCase(QByteArrayView text, QByteArrayView word) {
    for (qsizetype at = 0; at + word.size() <= text.size(); ++at) {
        if (equalsIgnoringCase(text.sliced(at, word.size()), word)) {
            return true;
        }
    }
    return false;
}

QString tooLarge(qsizetype limit) {
    constexpr qsizetype mebibyte = 1024 * 1024;
    // Picks the largest unit that divides the limit evenly: 2,097,152 reads as 2 MiB, 1,536 as
    // bytes.
    if (limit % mebibyte == 0) {
        return QStringLiteral("the answer body is larger than %1 MiB").arg(limit / mebibyte);
    }
    if (limit % 1024 == 0) {
        return QStringLiteral("the answer body is larger than %1 KiB").arg(limit / 1024);
    }
    return QStringLiteral("the answer body is larger than %1 bytes").arg(limit);
}
} // namespace

// Also rules out keeping the connection, since it is no longer known where a next answer would
// begin. Returning the state lets callers fail and return in one statement.
Http1ResponseParser::State Http1ResponseParser::fail(const QString &error) {
    _error = error;
    _state = State::failed;
    _keepAlive = false;
    return _state;
}

bool Http1ResponseParser::parseHead(QByteArrayView head) {
    // Read in place, line by line: no line, name or value is copied.
    qsizetype lineEnd = head.indexOf('\n');
    // Trimming takes off the CR, so lines ended by CR LF and by a bare LF read alike. With no line
    // feed at all, lineEnd is -1 and the header loop below does not run.
    const QByteArrayView statusLine = (lineEnd < 0 ? head : head.first(lineEnd)).trimmed();
    // "HTTP/1.1 200 OK"
    const qsizetype space = statusLine.indexOf(' ');
    const QByteArrayView version = space < 0 ? statusLine : statusLine.first(space);
    if (space < 0 || !version.startsWith("HTTP/1.")) {
        fail(QStringLiteral("the answer is not an HTTP/1 response"));
        return false;
    }
    // The reason phrase is optional: "404 Not Found" is cut to "404", and a lone "200" stays as it
    // is.
    QByteArrayView code = statusLine.sliced(space + 1);
    if (const qsizetype next = code.indexOf(' '); next >= 0) {
        code.truncate(next);
    }
    bool ok = false;
    _status = code.toInt(&ok);
    if (!ok || _status < 100 || _status > 999) {
        _status = 0;
        fail(QStringLiteral("the answer has no valid status code"));
        return false;
    }
    // The default by version: HTTP/1.0 closes, any other HTTP/1 version stays open. A Connection
    // header below can change either.
    _keepAlive = version != "HTTP/1.0";
    std::optional<qint64> length;
    bool chunked = false;
    while (lineEnd >= 0) {
        const qsizetype lineStart = lineEnd + 1;
        lineEnd = head.indexOf('\n', lineStart);
        const QByteArrayView line =
            head.sliced(lineStart, (lineEnd < 0 ? head.size() : lineEnd) - lineStart).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            continue;
        }
        const QByteArrayView name = line.first(colon).trimmed();
        const QByteArrayView value = line.sliced(colon + 1).trimmed();
        if (equalsIgnoringCase(name, "content-length")) {
            const qint64 parsed = value.toLongLong(&ok);
            // A repeated Content-Length must give the same number, as two different ones would
            // leave the end of the body undecided.
            if (!ok || parsed < 0 || (length && *length != parsed)) {
                fail(QStringLiteral("the answer has an invalid Content-Length"));
                return false;
            }
            length = parsed;
        } else if (equalsIgnoringCase(name, "transfer-encoding")) {
            // Only the last coding in the value counts, so "gzip, chunked" is chunked. Without a
            // comma lastIndexOf gives -1 and the slice starts at 0.
            chunked = equalsIgnoringCase(value.sliced(value.lastIndexOf(',') + 1).trimmed(), "chunked");
        } else if (equalsIgnoringCase(name, "connection")) {
            if (containsIgnoringCase(value, "close")) {
                _keepAlive = false;
            } else if (containsIgnoringCase(value, "keep-alive")) {
                _keepAlive = true;
            }
        }
    }
    // The order decides: a status without a body overrides both headers, and chunked framing wins
    // over a length given beside it.
    if (_noBody || _status == 204 || _status == 304 || (_status >= 100 && _status < 200)) {
        _framing = Framing::none;
    } else if (chunked) {
        _framing = Framing::chunked;
    } else if (length) {
        // A length over the limit fails before any of the body is stored.
        if (*length > _maxBodyBytes) {
            fail(tooLarge(_maxBodyBytes));
            return false;
        }
        _framing = Framing::length;
        _remaining = *length;
    } else {
        _framing = Framing::untilClose;
        // The end of the connection marks the end of this body, so it cannot carry another answer,
        // whatever the headers said.
        _keepAlive = false;
    }
    return true;
}

Http1ResponseParser::State Http1ResponseParser::feed(const QByteArray &bytes) {
    if (_state == State::complete || _state == State::failed) {
        // Only noted: a peer that goes on sending is not kept in memory.
        _trailingBytes = _trailingBytes || !bytes.isEmpty();
        return _state;
    }
    _buffer += bytes;
    if (_state == State::head) {
        // The head ends at the first CR LF CR LF; without one, at the first
        // pair of bare line feeds. Both end in a line feed: one walk over
        // the line feeds finds either.
        qsizetype end = -1;
        qsizetype skip = 4;
        qsizetype bareEnd = -1;
        const char *const data = _buffer.constData();
        const qsizetype size = _buffer.size();
        for (const char *at = static_cast<const char *>(std::memchr(data, '\n', static_cast<std::size_t>(size)));
             at != nullptr;
             at = static_cast<const char *>(std::memchr(at + 1, '\n', static_cast<std::size_t>(data + size - at - 1)))) {
            const qsizetype lineFeed = at - data;
            // The index check keeps the look back inside the buffer. In "A\r\n\r\n" the last line
            // feed is at 4, so the head ends at 1.
            if (lineFeed >= 3 && std::memcmp(at - 3, "\r\n\r", 3) == 0) {
                end = lineFeed - 3;
                break;
            }
            if (bareEnd < 0 && lineFeed >= 1 && at[-1] == '\n') {
                bareEnd = lineFeed - 1;
            }
        }
        if (end < 0) {
            end = bareEnd;
            skip = 2;
        }
        if (end < 0) {
            // Each call searches from the start of the buffer again, so an end split between two
            // calls is still found. The limit bounds how much an unfinished head can gather.
            return _buffer.size() > kMaxHeadBytes ? fail(QStringLiteral("the response head is too long")) : _state;
        }
        const bool parsed = parseHead(QByteArrayView(_buffer).first(end));
        // parseHead works on views into this buffer, so the head is removed only after it has
        // returned.
        _buffer.remove(0, end + skip);
        if (!parsed) {
            return _state;
        }
        _state = State::body;
    }
    // Runs even when nothing follows the head, so an answer without a body or with a length of 0
    // completes in this same call.
    parseBody();
    // Parsed bytes are dropped once per feed, not once per chunk.
    _buffer.remove(0, _read);
    _read = 0;
    return _state;
}

// The limit is checked before appending, so the body never grows past it. Only the read position
// moves; feed removes the bytes afterwards.
Http1ResponseParser::State Http1ResponseParser::takeBody(qsizetype count) {
    if (_body.size() + count > _maxBodyBytes) {
        return fail(tooLarge(_maxBodyBytes));
    }
    _body.append(_buffer.constData() + _read, count);
    _read += count;
    return _state;
}

Http1ResponseParser::State Http1ResponseParser::parseBody() {
    const auto available = [this]() { return _buffer.size() - _read; };
    // The next line of the chunk framing; -1 while it is incomplete.
    const auto lineEnd = [this]() { return _buffer.indexOf("\r\n", _read); };
    switch (_framing) {
    case Framing::none:
        _state = State::complete;
        return _state;
    case Framing::untilClose:
        // Unless the limit is passed, the state stays at body until finish is called.
        return takeBody(available());
    case Framing::length: {
        // Compared in 64 bits and cast afterwards: the result is at most what is available, so it
        // fits.
        const qsizetype take = static_cast<qsizetype>(std::min<qint64>(_remaining, available()));
        if (takeBody(take) == State::failed) {
            return _state;
        }
        _remaining -= take;
        if (_remaining == 0) {
            _state = State::complete;
        }
        return _state;
    }
    case Framing::chunked:
        // Each pass handles a size line, chunk data or a trailer line. "3\r\nabc\r\n0\r\n\r\n"
        // sets _remaining to 3, takes "abc", skips its CR LF, reads size 0 and completes at the
        // empty trailer line. When bytes run out it returns, and the flags let the next feed
        // resume at the same place.
        while (true) {
            if (_inTrailers) {
                const qsizetype end = lineEnd();
                if (end < 0) {
                    // The unfinished line counts as well, so a trailer line that never ends cannot
                    // fill the memory.
                    return _trailerBytes + available() > kMaxHeadBytes
                               ? fail(QStringLiteral("the trailers of the answer are too long"))
                               : _state;
                }
                // A line end right at the read position is the empty line that closes the
                // trailers. Trailer lines are counted but not kept.
                const bool last = end == _read;
                _trailerBytes += end + 2 - _read;
                if (_trailerBytes > kMaxHeadBytes) {
                    return fail(QStringLiteral("the trailers of the answer are too long"));
                }
                _read = end + 2;
                if (last) {
                    _state = State::complete;
                    return _state;
                }
                continue;
            }
            if (_inChunkData) {
                const qsizetype take = static_cast<qsizetype>(std::min<qint64>(_remaining, available()));
                if (takeBody(take) == State::failed) {
                    return _state;
                }
                _remaining -= take;
                // Waits until both bytes of the closing CR LF are there. On the next call
                // _remaining is 0, so nothing is taken and this check comes round again.
                if (_remaining > 0 || available() < 2) {
                    return _state;
                }
                if (_buffer.at(_read) != '\r' || _buffer.at(_read + 1) != '\n') {
                    return fail(QStringLiteral("a chunk of the answer is not ended by CR LF"));
                }
                _read += 2;
                _inChunkData = false;
                continue;
            }
            const qsizetype end = lineEnd();
            if (end < 0) {
                return available() > 1024 ? fail(QStringLiteral("a chunk size line is too long")) : _state;
            }
            QByteArray sizeText = _buffer.mid(_read, end - _read);
            // Anything after a semicolon is a chunk extension and is ignored: "1a;x=y" gives the
            // size 26.
            const qsizetype extension = sizeText.indexOf(';');
            if (extension >= 0) {
                sizeText.truncate(extension);
            }
            bool ok = false;
            const qint64 size = sizeText.trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                return fail(QStringLiteral("a chunk of the answer has an invalid size"));
            }
            // Subtracting avoids the overflow that adding a huge size to the body length could
            // cause.
            if (size > _maxBodyBytes - _body.size()) {
                return fail(tooLarge(_maxBodyBytes));
            }
            _read = end + 2;
            if (size == 0) {
                _inTrailers = true;
            } else {
                _remaining = size;
                _inChunkData = true;
            }
        }
    }
    return _state;
}

// A connection that ends while the head or a body of known framing is unfinished means a cut-off
// answer. One already complete or failed keeps its state and error, but the connection is no
// longer kept.
Http1ResponseParser::State Http1ResponseParser::finish() {
    if (_state == State::body && _framing == Framing::untilClose) {
        _state = State::complete;
    } else if (_state == State::head || _state == State::body) {
        fail(QStringLiteral("the connection closed before the answer was complete"));
    }
    _keepAlive = false;
    return _state;
}

} // namespace vendrel
