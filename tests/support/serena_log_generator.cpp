/*
 * Builds random log bytes, mostly well-formed records with defects mixed in, and cuts them up for
 * feeding to a reader. lines() appends one line() after another; line() picks a shape by a draw
 * from twenty, fills it from recordPrefix() and text(), and closes it with lineEnd(). pieces()
 * then splits finished bytes into uneven steps. Every draw comes from the one engine seeded in the
 * constructor, so calling these methods in another order gives other bytes.
 */
#include "support/serena_log_generator.h"

namespace vendrel::test {

SerenaLogGenerator::SerenaLogGenerator(unsigned seed, QDateTime around, QString project, QString otherProject)
    : _random(seed), _around(std::move(around)), _project(project.toUtf8()), _otherProject(otherProject.toUtf8()) {}

QByteArray SerenaLogGenerator::lines(qsizetype bytes) {
    QByteArray out;
    // The size is tested before a line is added, so the result can overshoot by up to one line,
    // and a size of zero gives empty bytes.
    while (out.size() < bytes) {
        out += line();
    }
    return out;
}

// Joined in order, the pieces give back the input, and none is empty. largest must be at least 1,
// or the distribution gets a range that ends before it starts.
QList<QByteArray> SerenaLogGenerator::pieces(const QByteArray &bytes, qsizetype largest) {
    QList<QByteArray> out;
    qsizetype at = 0;
    while (at < bytes.size()) {
        qsizetype size = 1 + std::uniform_int_distribution<qsizetype>(0, largest - 1)(_random);
        if (below(4) == 0) {
            size = 1 + below(8);  // a few bytes: a cut character or a lone line end
        }
        // mid() stops at the end of the input: with 10 bytes, at 8 and size 5, the last piece has
        // 2 bytes and at becomes 13, which ends the loop.
        out.append(bytes.mid(at, size));
        at += size;
    }
    return out;
}

QByteArray SerenaLogGenerator::recordPrefix() {
    static const char *const levels[] = {"INFO", "DEBUG", "WARNING", "WARN", "ERROR", "CRITICAL", "WARNX", "info"};
    static const char *const blanks[] = {" ", "  ", "\t", " \t", "\v"};
    // The two near misses at the end of the list can come up only in the quarter of draws that use
    // all eight entries, so about one prefix in sixteen has a level that is not real.
    QByteArray prefix = levels[below(4) == 0 ? below(8) : below(6)];
    prefix += below(6) == 0 ? blanks[below(5)] : " ";
    const QDateTime time = _around.addMSecs(std::uniform_int_distribution<qint64>(-120000, 120000)(_random));
    prefix += time.toString(QStringLiteral("yyyy-MM-dd")).toUtf8();
    prefix += below(8) == 0 ? blanks[below(5)] : " ";
    prefix += time.toString(QStringLiteral("HH:mm:ss")).toUtf8();
    switch (below(6)) {
    case 0:
        break;  // no fraction
    case 1:
        prefix += "." + QByteArray::number(below(10));
        break;
    case 2:
        prefix += "," + QByteArray::number(below(1000000));
        break;
    case 3:
        prefix += ",";  // a separator without digits
        break;
    default:
        prefix += time.toString(QStringLiteral(",zzz")).toUtf8();
        break;
    }
    if (below(30) == 0) {
        prefix[prefix.size() - 1] = '9';  // now and then a time that is not one (seconds 59, hour 25, ...)
        // The first colon is the one after the hour, since neither level nor date holds one, so
        // the two characters before it are the hour: 14:05:09 becomes 25:05:09.
        prefix.replace(prefix.indexOf(':') - 2, 2, "25");
    }
    return prefix;
}

QByteArray SerenaLogGenerator::text() {
    static const char *const words[] = {
        "find_symbol",
        "name_path=Service/refresh",
        "{\"body\": \"void run() {\\n    go();\\r\\n}\"}",
        "a\\\\nb\\\\\\tc\\",
        "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5",  // Thai
        "\xF0\x9F\x98\x80",                                                          // emoji
        "\xC2\xA0",                                                                  // no-break space
        "\xE3\x80\x80",                                                              // ideographic space
        "\xEF\xBB\xBF",                                                              // byte-order mark
        "h\xC3\xA9llo",
        "\xFF",
        "\x80\x80",
        "\xE0\xB8",          // cut sequence
        "\xC0\xAF",          // overlong
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xEF\xBF\xBE",      // noncharacter
        " - Result:",
        "_log_tool_application:",
        "task-12:ReadFileTool completed in 0.4s",
        "   ",
        "\t",
    };
    QByteArray out;
    const int count = below(12);
    for (int i = 0; i < count; ++i) {
        out += words[below(static_cast<int>(std::size(words)))];
        // A third of the words get no blank after them, so neighbouring bytes can merge: the cut
        // sequence E0 B8 followed directly by 80 80 reads as one complete character and one stray
        // byte.
        out += below(3) == 0 ? "" : " ";
    }
    return out;
}

QByteArray SerenaLogGenerator::lineEnd() {
    switch (below(10)) {
    case 0:
        return "\r\n";
    case 1:
        return "\r";
    default:
        return "\n";
    }
}

QByteArray SerenaLogGenerator::line() {
    QByteArray out;
    switch (below(20)) {
    case 0:
    case 1: {
        static const char *const suffixes[] = {"", "/sub", "\\sub\\deeper", "x", "/"};
        // The suffix x turns a folder /work/app into /work/appx, which shares its start but does
        // not lie below it; a plain prefix comparison would confuse the two.
        const QByteArray folder = below(3) == 0 ? _otherProject : _project + suffixes[below(5)];
        out = recordPrefix() + " [MainThread] serena.agent:_activate_project:436 - Activating app at " + folder;
        break;
    }
    case 2:
        out = "  " + recordPrefix() + " [MainThread] serena.agent:_activate_project:436 - Activating app at " + _project;
        break;
    case 3:
    case 4:
    case 5:
        out = text();  // a continuation line
        break;
    case 6:
        out = "";
        break;
    case 7:
        // About one line in 500 gets this long payload; the other draws of 7 fall through to an
        // ordinary result line. At over 300000 bytes it is longer than the 220000-byte tails the
        // reference readers start from, so such a tail can lie wholly inside one line.
        if (below(25) == 0) {
            out = recordPrefix() + " [MainThread] serena.tools.tools_base:_log_tool_application:232 - Result: " +
                  QByteArray(300000 + below(5000), 'x');
            break;
        }
        [[fallthrough]];
    case 8:
    case 9:
    case 10:
    case 11:
        out = recordPrefix() + " [MainThread] serena.tools.tools_base:_log_tool_application:232 - Result: " + text();
        break;
    case 12:
    case 13:
    case 14:
        out = recordPrefix() + " [MainThread] serena.tools.tools_base:_log_tool_application:226 - " + text();
        break;
    default:
        out = recordPrefix() + " [Thread-4] solidlsp.ls:request:301 - " + text();
        break;
    }
    return out + lineEnd();
}

} // namespace vendrel::test
