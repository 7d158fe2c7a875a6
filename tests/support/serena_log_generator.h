#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <random>

namespace vendrel::test {

// Random Serena logs for comparing two readers of the same bytes: record
// lines of every level (and near misses), times around a moment with and
// without fractions, activations of the project, of a folder below it and
// of another project, tool and result lines with escaped line breaks,
// continuation lines, blank lines, multi-byte text (Thai, emoji, wide and
// no-break blanks, byte-order marks), invalid bytes (stray continuation
// bytes, cut and overlong sequences, surrogates), CR LF and lone CR line
// ends, and now and then a very long line.
class SerenaLogGenerator {
public:
    SerenaLogGenerator(unsigned seed, QDateTime around, QString project, QString otherProject);

    // The next lines, about `bytes` long in all, each with its line end.
    QByteArray lines(qsizetype bytes);
    // Cuts bytes into pieces of random sizes (mid-line and mid-character
    // cuts included), to be appended one after the other.
    QList<QByteArray> pieces(const QByteArray &bytes, qsizetype largest);

private:
    QByteArray line();
    QByteArray recordPrefix();
    QByteArray text();
    QByteArray lineEnd();
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_random); }

    std::mt19937 _random;
    QDateTime _around;
    QByteArray _project;
    QByteArray _otherProject;
};

} // namespace vendrel::test
