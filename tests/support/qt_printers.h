#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <ostream>

// Readable GoogleTest failure messages for Qt texts. Included into every test
// file by the build.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList &list, std::ostream *out) {
    *out << '[';
    for (qsizetype i = 0; i < list.size(); ++i) {
        *out << (i ? ", " : "") << '"' << list[i].toStdString() << '"';
    }
    *out << ']';
}
