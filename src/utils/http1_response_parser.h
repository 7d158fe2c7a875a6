#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <algorithm>

namespace vendrel {

// Reads one HTTP/1.x response from bytes as they arrive: the status line,
// the headers, then a body delimited by Content-Length, by chunked transfer
// coding, or by the end of the connection.
class Http1ResponseParser {
public:
    enum class State { head, body, complete, failed };

    // A body larger than maximumBodyBytes (at most kMaxBodyBytes) fails the
    // response as soon as it is announced or has arrived.
    explicit Http1ResponseParser(bool headRequest = false, qsizetype maximumBodyBytes = kMaxBodyBytes)
        : _noBody(headRequest), _maxBodyBytes(std::clamp<qsizetype>(maximumBodyBytes, 0, kMaxBodyBytes)) {}

    // Takes the next bytes; gives the state reached.
    State feed(const QByteArray &bytes);
    // The connection has ended: a body delimited by the end is complete now,
    // anything else unfinished has failed.
    State finish();

    State state() const { return _state; }
    bool headComplete() const { return _state != State::head && _status != 0; }
    int status() const { return _status; }
    const QByteArray &body() const { return _body; }
    // Whether the connection may carry another request afterwards.
    bool keepAlive() const { return _keepAlive; }
    // What failed, for the error message.
    const QString &error() const { return _error; }
    // Bytes received after the end of the response (a misbehaving peer).
    bool hasTrailingBytes() const { return _trailingBytes || !_buffer.isEmpty(); }

    // Limits that keep a misbehaving peer from growing the buffers forever.
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 16 * 1024 * 1024;

private:
    enum class Framing { length, chunked, untilClose, none };
    State fail(const QString &error);
    bool parseHead(QByteArrayView head);
    State parseBody();
    State takeBody(qsizetype count);

    State _state = State::head;
    bool _noBody;
    qsizetype _maxBodyBytes;
    QByteArray _buffer;
    qsizetype _read = 0;         // bytes of _buffer already parsed (dropped after each feed)
    QByteArray _body;
    int _status = 0;
    bool _keepAlive = true;
    Framing _framing = Framing::none;
    qint64 _remaining = 0;       // of the length-delimited body or of the current chunk
    bool _inChunkData = false;
    bool _inTrailers = false;
    qsizetype _trailerBytes = 0; // of all trailer lines together
    bool _trailingBytes = false; // bytes fed after the end
    QString _error;
};

} // namespace vendrel
