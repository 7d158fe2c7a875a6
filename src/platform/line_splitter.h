#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vendrel {

// Cuts a byte stream into lines as it arrives: LF, CR LF or CR ends a line,
// also when the CR and the LF come in different chunks. Each line is decoded
// strictly as UTF-8; a line that is not valid UTF-8 is dropped.
//
// A line is held at most `lineLimit` bytes: a longer one is given as soon as
// it passes the bound, its head (cut at a character's start) followed by
// `cutMark`, and the rest of it is dropped as it arrives, up to its end. So
// what a stream without line ends costs never grows past the bound.
class LineSplitter {
public:
    static constexpr qsizetype defaultLineLimit = 64 * 1024;
    // Ends the head of a line that was cut.
    static inline const QByteArray cutMark = QByteArrayLiteral(" \xe2\x80\xa6 [line cut]");

    explicit LineSplitter(qsizetype lineLimit = defaultLineLimit);

    // The complete lines in this chunk (and earlier leftovers).
    QStringList feed(const QByteArray &chunk);
    // The unfinished last line, when there is one; the splitter is empty after.
    QStringList finish();

    // The same lines undecoded, each handed over as it is found: for a
    // reader that keeps only some of them and need not decode the rest.
    using LineSink = std::function<void(QByteArrayView)>;
    void split(QByteArrayView chunk, const LineSink &onLine);
    void splitRest(const LineSink &onLine);
    // A line's text; none when it is not valid UTF-8.
    static std::optional<QString> decode(QByteArrayView line);
    // A line's text, whatever it holds: bytes that are not UTF-8 become
    // replacement characters (U+FFFD).
    static QString decodeReplacing(QByteArrayView line);

private:
    void _take(QByteArrayView piece, const LineSink &onLine);
    void _end(const LineSink &onLine);

    qsizetype _lineLimit;
    QByteArray _pending;
    bool _afterCarriageReturn = false;
    bool _cutting = false; // the rest of a line already given cut
};

} // namespace vendrel
