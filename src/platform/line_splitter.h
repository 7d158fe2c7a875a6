#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vendrel {

// Cuts a byte stream into lines as it arrives: LF, CR LF or CR ends a line,
// also when the CR and the LF come in different chunks. Each line is decoded
// strictly as UTF-8; a line that is not valid UTF-8 is dropped.
class LineSplitter {
public:
    // The complete lines in this chunk (and earlier leftovers).
    QStringList feed(const QByteArray &chunk);
    // The unfinished last line, when there is one; the splitter is empty after.
    QStringList finish();

private:
    static void emitLine(const QByteArray &bytes, QStringList &out);

    QByteArray _pending;
    bool _afterCarriageReturn = false;
};

} // namespace vendrel
