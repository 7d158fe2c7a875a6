/*
 * Turns raw console text into toned segments for display. formatConsoleLog() bounds the text,
 * evens out its line breaks and replaces broken surrogates, then formats line by line: JSON-like
 * fields are tried first, then a level with a timestamp, then a leading bracket, and last a
 * generic scan for timestamps. Neighbouring segments of one style are merged at the end, and
 * tokenizeConsoleLog() cuts that result into word-sized tokens. Separate helpers shorten oversized
 * text, count line feeds, find where the newest lines start and work out what a rolling log has
 * gained.
 */
#include "utils/console_log_formatter.h"

#include <QHashFunctions>
#include <QRegularExpression>
#include <QStringView>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vendrel {

namespace {

constexpr qsizetype kMaxTextChars = kConsoleTextMaxChars;
constexpr qsizetype kTextHeadChars = kConsoleTextHeadChars;
constexpr qsizetype kTextTailChars = kConsoleTextTailChars;
// The head and tail lengths add up to this limit, so the two kept parts of an overlong line never
// overlap: a line of 16001 characters keeps 6000 and 10000 and loses at least one.
constexpr qsizetype kMaxLineChars = 16000;
constexpr qsizetype kLineHeadChars = 6000;
constexpr qsizetype kLineTailChars = 10000;
constexpr qsizetype kMaxWordChars = 28;

// The patterns follow JavaScript-style regular expressions: white space is
// the Unicode set below (not just ASCII), "." stops at every line
// terminator, "$" is the very end, and digits, word boundaries and letter
// case are ASCII only. They are written out here so the regex engine's own
// Unicode rules (case folding, a wider "\s") do not leak in.
#define VENDREL_CONSOLE_WS "[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]"
#define VENDREL_CONSOLE_DOT "[^\\n\\r\\x{2028}\\x{2029}]"

// Group 1 runs from the quoted name to the opening quote of the value, group 2 is the bare name,
// group 3 the value and group 4 its closing quote. Escapes stay inside the value: in "msg":"a\"b"
// group 3 is a\"b.
const QRegularExpression &jsonFieldPattern() {
    // The field names match in any ASCII case; the value scan cannot
    // backtrack into itself, so it is written possessively.
    static const QRegularExpression pattern(QStringLiteral(
        "(\"([tT][iI][mM][eE]|[lL][eE][vV][eE][lL]|[mM][sS][gG])\"" VENDREL_CONSOLE_WS "*:" VENDREL_CONSOLE_WS
        "*\")([^\"\\\\]*+(?:\\\\" VENDREL_CONSOLE_DOT "[^\"\\\\]*+)*+)(\")"));
    return pattern;
}

// The groups are the level, the gap, the timestamp and the rest, which may be empty. The level
// must be upper case and open the line. A line with U+2028 in its rest does not match, since the
// dot class leaves it out and \z demands the very end.
const QRegularExpression &rawSerenaPattern() {
    static const QRegularExpression pattern(QStringLiteral(
        "^(DEBUG|INFO|WARNING|WARN|ERROR|CRITICAL)(" VENDREL_CONSOLE_WS
        "+)(\\d{4}-\\d{2}-\\d{2}[ T]\\d{2}:\\d{2}:\\d{2}(?:[,.]\\d+)?)(" VENDREL_CONSOLE_DOT "*)\\z"));
    return pattern;
}

// The bracket content only has to be non-empty, so "[main] started" takes this route as well as a
// line with a time in brackets.
const QRegularExpression &structuredTimestampPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^\\[([^\\]]+)\\](" VENDREL_CONSOLE_DOT "*)\\z"));
    return pattern;
}

// The fraction and the zone are optional. The word boundaries keep a match from starting or ending
// inside a longer run of digits or letters.
const QRegularExpression &inlineTimestampPattern() {
    static const QRegularExpression pattern(QStringLiteral(
        "\\b\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}:\\d{2}(?:[,.]\\d+)?(?:[+-]\\d{2}:?\\d{2}|Z)?\\b"));
    return pattern;
}

// White space before the bracket belongs to the match and so takes the style of the prefix.
const QRegularExpression &bracketPrefixPattern() {
    static const QRegularExpression pattern(QStringLiteral("^" VENDREL_CONSOLE_WS "*\\[[^\\]]+\\]"));
    return pattern;
}

#undef VENDREL_CONSOLE_WS
#undef VENDREL_CONSOLE_DOT

const ConsoleLogSegment &lineSeparator() {
    static const ConsoleLogSegment separator{QStringLiteral("\n"), ConsoleLogTone::muted, false};
    return separator;
}

QString normalizeLineBreaks(const QString &text) {
    if (!text.contains(QLatin1Char('\r'))) {
        return text;
    }
    QString normalized = text;
    // The pair has to go first: replacing lone carriage returns before it would turn each CRLF
    // into two line feeds.
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    normalized.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return normalized;
}

// The first `count` characters, one fewer when the last of them would be the
// first half of a surrogate pair.
qsizetype headCut(const QString &text, qsizetype count) {
    if (count > 0 && count < text.size() && text.at(count - 1).isHighSurrogate() && text.at(count).isLowSurrogate()) {
        return count - 1;
    }
    return count;
}

// Where the last `count` characters start, one later when that would be the
// second half of a surrogate pair.
qsizetype tailStart(const QString &text, qsizetype count) {
    const qsizetype start = text.size() - count;
    if (start > 0 && start < text.size() && text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate()) {
        return start + 1;
    }
    return start;
}

// shortenedConsoleText() writes these two strings around the count and isShortenedText() searches
// for them, so both must keep using the same wording.
const QLatin1String kOmissionStart("\n... [");
const QLatin1String kOmissionEnd(" characters omitted from UI; raw log is preserved] ...\n");

// Whether the text already is the shortened form of a longer one: its
// first characters, the omission note and its last characters.
bool isShortenedText(const QString &text) {
    if (text.size() <= kMaxTextChars) {
        return false;
    }
    // The head is one character short when the cut spared a surrogate pair, so both lengths are
    // tried; the tail gets the same allowance below.
    for (const qsizetype head : {kTextHeadChars, kTextHeadChars - 1}) {
        if (QStringView(text).mid(head, kOmissionStart.size()) != kOmissionStart) {
            continue;
        }
        qsizetype at = head + kOmissionStart.size();
        const qsizetype digits = at;
        while (at < text.size() && text.at(at) >= QLatin1Char('0') && text.at(at) <= QLatin1Char('9')) {
            ++at;
        }
        // At least one digit must stand between the two halves of the note.
        if (at == digits || QStringView(text).mid(at, kOmissionEnd.size()) != kOmissionEnd) {
            continue;
        }
        const qsizetype tail = text.size() - (at + kOmissionEnd.size());
        if (tail == kTextTailChars || tail == kTextTailChars - 1) {
            return true;
        }
    }
    return false;
}

// Applies two limits in turn, the one for the whole text and then the one for each line. When no
// line is cut the text comes back with its own line breaks, because the normalised lines are
// joined only after a cut; formatConsoleLog() therefore normalises the result again.
QString boundedConsoleText(const QString &text) {
    if (text.isEmpty()) {
        return text;
    }
    const QString shortened = shortenedConsoleText(text);
    QStringList lines = normalizeLineBreaks(shortened).split(QLatin1Char('\n'));
    bool anyShortened = false;
    for (QString &line : lines) {
        if (line.size() <= kMaxLineChars) {
            continue;
        }
        // Both values are positions in the uncut line, so their difference is the number of
        // characters left out. A line of 20000 with no pair at the cuts keeps 0 to 5999 and 10000
        // to 19999 and reports 4000.
        const qsizetype head = headCut(line, kLineHeadChars);
        const qsizetype tail = tailStart(line, kLineTailChars);
        line = line.left(head) + QStringLiteral(" ... [") + QString::number(tail - head) +
               QStringLiteral(" chars omitted] ... ") + line.mid(tail);
        anyShortened = true;
    }
    return anyShortened ? lines.join(QLatin1Char('\n')) : shortened;
}

// Compares by substring and without case, so "warn" and "WARNING" are both warnings. A level that
// fits neither test, such as DEBUG, counts as info.
ConsoleLogTone levelTone(const QString &level) {
    const QString upper = level.toUpper();
    if (upper.contains(QLatin1String("ERROR")) || upper.contains(QLatin1String("CRITICAL"))) {
        return ConsoleLogTone::error;
    }
    if (upper.contains(QLatin1String("WARN"))) {
        return ConsoleLogTone::warning;
    }
    return ConsoleLogTone::info;
}

// The rules are tried from top to bottom and the first word found wins, so their order is a
// priority: "tool error" is an error and "request completed" a success, although "tool" and
// "request" also stand in the accent rule. Words are found as substrings of the lower-cased text,
// so new entries must be written in lower case.
ConsoleLogTone messageTone(const QString &text) {
    struct Rule {
        std::initializer_list<const char *> words;
        ConsoleLogTone tone;
    };
    static const Rule rules[] = {
        {{"error", "critical", "traceback", "exception", " failed"}, ConsoleLogTone::error},
        {{"warn", "warning"}, ConsoleLogTone::warning},
        {{"executeshellcommandtool", "execute_shell_command", "openai-mcp-discover",
          "forwarded command to mcp server", "acknowledged notification", "result:", "result=", "completed", "ready"},
         ConsoleLogTone::success},
        {{"command", "task_executor", "tool", "control-plane", "request"}, ConsoleLogTone::accent},
    };
    const QString lower = text.toLower();
    for (const Rule &rule : rules) {
        for (const char *word : rule.words) {
            if (lower.contains(QLatin1String(word))) {
                return rule.tone;
            }
        }
    }
    return ConsoleLogTone::normal;
}

// Drops empty segments too, which lets the formatters append empty captures without checking them.
// The text of all segments read in order is unchanged.
QList<ConsoleLogSegment> mergeAdjacent(const QList<ConsoleLogSegment> &segments) {
    QList<ConsoleLogSegment> merged;
    merged.reserve(segments.size());
    for (const ConsoleLogSegment &segment : segments) {
        if (segment.text.isEmpty()) {
            continue;
        }
        if (!merged.isEmpty() && merged.last().tone == segment.tone && merged.last().bold == segment.bold) {
            merged.last().text += segment.text;
        } else {
            merged.append(segment);
        }
    }
    return merged;
}

void appendSegment(QList<ConsoleLogSegment> &out, QString text, ConsoleLogTone tone, bool bold = false) {
    out.append(ConsoleLogSegment{std::move(text), tone, bold});
}

// The tone is taken from the whole line while only text is cut up, so in "[error] disk" the word
// in the brackets still colours what follows them.
void formatGenericWithInlineTime(QList<ConsoleLogSegment> &out, const QString &text, const QString &line) {
    const ConsoleLogTone tone = messageTone(line);
    qsizetype position = 0;
    QRegularExpressionMatchIterator matches = inlineTimestampPattern().globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (match.capturedStart() > position) {
            appendSegment(out, text.mid(position, match.capturedStart() - position), tone);
        }
        appendSegment(out, match.captured(), ConsoleLogTone::timestamp, true);
        position = match.capturedEnd();
    }
    // Without any timestamp position is still 0 and this appends the whole text.
    if (position < text.size()) {
        appendSegment(out, text.mid(position), tone);
    }
}

// Splits what follows the timestamp into a bracketed prefix, the part up to the first " - " and
// the message. " [main] app:run - ready" gives a muted " [main]", an accent " app:run - " and
// "ready" as success.
void formatRawRest(QList<ConsoleLogSegment> &out, const QString &rest, const QString &line) {
    if (rest.isEmpty()) {
        return;
    }
    QString remainder = rest;
    const QRegularExpressionMatch prefix = bracketPrefixPattern().match(rest);
    if (prefix.hasMatch()) {
        appendSegment(out, prefix.captured(), ConsoleLogTone::muted);
        remainder = rest.mid(prefix.capturedEnd());
    }
    const qsizetype dash = remainder.indexOf(QLatin1String(" - "));
    if (dash >= 0) {
        const qsizetype end = dash + 3;
        appendSegment(out, remainder.left(end), ConsoleLogTone::accent);
        const QString message = remainder.mid(end);
        // The message is judged by its own words, so a name before the dash cannot change its
        // tone.
        appendSegment(out, message, messageTone(message));
    } else {
        // Without a dash the whole line decides, its level included: an ERROR line keeps the error
        // tone even when the remainder holds no telling word.
        appendSegment(out, remainder, messageTone(line));
    }
}

// Rebuilds the line from the matched fields and the gaps between them. position is the end of the
// last piece emitted, so no character is lost or repeated; the matches must come in line order.
QList<ConsoleLogSegment> formatJsonLine(const QString &line, const QList<QRegularExpressionMatch> &matches) {
    const ConsoleLogTone lineTone = messageTone(line);
    QList<ConsoleLogSegment> out;
    qsizetype position = 0;
    for (const QRegularExpressionMatch &match : matches) {
        if (match.capturedStart() > position) {
            appendSegment(out, line.mid(position, match.capturedStart() - position), lineTone);
        }
        appendSegment(out, match.captured(1), ConsoleLogTone::muted);
        const QString field = match.captured(2).toLower();
        const QString value = match.captured(3);
        ConsoleLogTone valueTone;
        if (field == QLatin1String("time")) {
            valueTone = ConsoleLogTone::timestamp;
        } else if (field == QLatin1String("level")) {
            valueTone = levelTone(value);
        } else {
            // Only msg is left here, as the pattern captures no other names. Its value is judged
            // alone, while the gaps take the tone of the whole line.
            valueTone = messageTone(value);
        }
        appendSegment(out, value, valueTone, field != QLatin1String("msg"));
        appendSegment(out, match.captured(4), ConsoleLogTone::muted);
        position = match.capturedEnd();
    }
    if (position < line.size()) {
        appendSegment(out, line.mid(position), lineTone);
    }
    return mergeAdjacent(out);
}

QList<ConsoleLogSegment> formatLine(const QString &line) {
    QList<ConsoleLogSegment> out;
    if (line.isEmpty()) {
        return out;
    }
    QList<QRegularExpressionMatch> jsonMatches;
    QRegularExpressionMatchIterator iterator = jsonFieldPattern().globalMatch(line);
    while (iterator.hasNext()) {
        jsonMatches.append(iterator.next());
    }
    // One matching field anywhere in the line is enough for the JSON route, whatever the line
    // begins with; the line need not be valid JSON.
    if (!jsonMatches.isEmpty()) {
        return formatJsonLine(line, jsonMatches);
    }
    const QRegularExpressionMatch raw = rawSerenaPattern().match(line);
    if (raw.hasMatch()) {
        appendSegment(out, raw.captured(1), levelTone(raw.captured(1)), true);
        appendSegment(out, raw.captured(2), ConsoleLogTone::muted);
        appendSegment(out, raw.captured(3), ConsoleLogTone::timestamp, true);
        formatRawRest(out, raw.captured(4), line);
        return out;
    }
    const QRegularExpressionMatch structured = structuredTimestampPattern().match(line);
    if (structured.hasMatch()) {
        // The capture leaves the brackets out, so they are put back as segments of their own.
        appendSegment(out, QStringLiteral("["), ConsoleLogTone::muted);
        appendSegment(out, structured.captured(1), ConsoleLogTone::timestamp, true);
        appendSegment(out, QStringLiteral("]"), ConsoleLogTone::muted);
        formatGenericWithInlineTime(out, structured.captured(2), line);
        return out;
    }
    formatGenericWithInlineTime(out, line, line);
    return out;
}

// A lone half of a surrogate pair (broken input) becomes U+FFFD, one unit for
// one, so every length and position stays; the patterns could not match
// around it otherwise, and a lone half cannot be drawn anyway.
QString withoutLoneSurrogates(const QString &text) {
    // Stays null until the first lone half turns up, so a text without one is returned as it is
    // and no second string is built.
    QString cleaned;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (!c.isSurrogate()) {
            continue;
        }
        // A proper pair is stepped over whole, or its low half would be taken for a lone one on
        // the next round.
        if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (cleaned.isNull()) {
            cleaned = text;
        }
        cleaned[i] = QChar::ReplacementCharacter;
    }
    return cleaned.isNull() ? text : cleaned;
}

bool holdsNonWhiteSpace(const QString &text) {
    for (const QChar c : text) {
        if (!isConsoleWhiteSpace(c)) {
            return true;
        }
    }
    return false;
}

// One line of a text split at LF: where it starts and how long it is.
struct LineSpan {
    qsizetype start;
    qsizetype length;
};

// Gives at least one span, even for an empty text, and a final empty line after a trailing LF:
// "a\nb\n" gives (0, 1), (2, 1) and (4, 0).
std::vector<LineSpan> lineSpans(const QString &text) {
    std::vector<LineSpan> spans;
    qsizetype start = 0;
    while (true) {
        const qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0) {
            spans.push_back({start, text.size() - start});
            return spans;
        }
        spans.push_back({start, end - start});
        start = end + 1;
    }
}

} // namespace

QString shortenedConsoleText(const QString &text) {
    // A text shortened earlier can still exceed the limit because of its note. Cutting it again
    // would put a second note in place of the first and count the wrong characters.
    if (text.size() <= kMaxTextChars || isShortenedText(text)) {
        return text;
    }
    return shortenedConsoleText(text, text.size(), text);
}

// head and tail may be views of just the two ends of a text whose full length is size. head must
// hold more than kTextHeadChars characters and tail more than kTextTailChars, because the
// surrogate checks look at the character on the far side of each cut.
QString shortenedConsoleText(QStringView head, qsizetype size, QStringView tail) {
    // Where the kept head ends and the kept tail starts in the whole text,
    // never between the two halves of a surrogate pair.
    qsizetype headEnd = kTextHeadChars;
    if (head.at(headEnd - 1).isHighSurrogate() && head.at(headEnd).isLowSurrogate()) {
        --headEnd;
    }
    qsizetype tailStart = size - kTextTailChars;
    const qsizetype inTail = tail.size() - kTextTailChars;  // tailStart in tail
    if (tail.at(inTail).isLowSurrogate() && tail.at(inTail - 1).isHighSurrogate()) {
        ++tailStart;
    }
    QString shortened;
    // The extra 100 leave room for the omission note and its number.
    shortened.reserve(kMaxTextChars + 100);
    shortened += head.left(headEnd);
    shortened += kOmissionStart;
    // Counted in UTF-16 units after both cuts were adjusted, so it agrees with what is really left
    // out.
    shortened += QString::number(tailStart - headEnd);
    shortened += kOmissionEnd;
    shortened += tail.right(size - tailStart);
    return shortened;
}

QString consoleLogToneText(ConsoleLogTone tone) {
    switch (tone) {
    case ConsoleLogTone::normal:
        return QStringLiteral("ConsoleLogTone.normal");
    case ConsoleLogTone::muted:
        return QStringLiteral("ConsoleLogTone.muted");
    case ConsoleLogTone::timestamp:
        return QStringLiteral("ConsoleLogTone.timestamp");
    case ConsoleLogTone::info:
        return QStringLiteral("ConsoleLogTone.info");
    case ConsoleLogTone::success:
        return QStringLiteral("ConsoleLogTone.success");
    case ConsoleLogTone::warning:
        return QStringLiteral("ConsoleLogTone.warning");
    case ConsoleLogTone::error:
        return QStringLiteral("ConsoleLogTone.error");
    case ConsoleLogTone::accent:
        return QStringLiteral("ConsoleLogTone.accent");
    }
    // Reached only by a value outside the cases above, which is named like normal.
    return QStringLiteral("ConsoleLogTone.normal");
}

// Scans the raw bytes with memchr and then checks the whole character at each hit. U+0A41, for
// example, contains the byte 0x0A but is not a line feed.
qint64 countConsoleLineFeeds(QStringView text) {
    // A byte that only looks like a line feed (the high byte of another
    // character) is passed.
    const char *bytes = reinterpret_cast<const char *>(text.utf16());
    const char *end = bytes + text.size() * 2;
    const char *at = bytes;
    qint64 count = 0;
    while (at < end) {
        at = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)));
        if (at == nullptr) {
            break;
        }
        // Halving the byte offset finds the character that holds the hit: byte 7 lies in character
        // 3, and the search goes on at byte 8, where character 4 starts. Resuming there keeps a
        // character from being looked at twice.
        const qsizetype index = (at - bytes) / 2;
        if (text[index] == QLatin1Char('\n')) {
            ++count;
        }
        at = bytes + 2 * (index + 1);
    }
    return count;
}

// Finds a start that leaves at most maxChars characters and falls on a line start where possible.
// In "ab\ncd\nef" with maxChars 4 the first guess is 4, inside "cd"; the feed at 5 moves it to 6
// and leaves "ef".
qsizetype newestConsoleLinesStart(QStringView text, qsizetype maxChars, bool startsLine) {
    qsizetype from = std::max<qsizetype>(0, text.size() - maxChars);
    // startsLine matters only when nothing is cut off in front; otherwise the character before the
    // cut tells whether a line starts there.
    if (from == 0 ? startsLine : text[from - 1] == QLatin1Char('\n')) {
        return from;
    }
    const qsizetype feed = text.indexOf(QLatin1Char('\n'), from);
    // A feed at the very end is no use, as nothing would remain after it; the part line is then
    // kept.
    if (feed >= 0 && feed + 1 < text.size()) {
        return feed + 1;
    }
    if (from > 0 && from < text.size() && text[from].isLowSurrogate() && text[from - 1].isHighSurrogate()) {
        ++from;
    }
    return from;
}

// Holds the same characters as VENDREL_CONSOLE_WS, so the patterns and the tokens agree on what is
// blank. A change to one set needs the same change in the other.
bool isConsoleWhiteSpace(QChar c) {
    const char16_t u = c.unicode();
    if ((u >= 9 && u <= 13) || u == 32) {
        return true;
    }
    if (u < 0xA0) {
        return false;
    }
    return u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 ||
           u == 0x202F || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

QList<ConsoleLogSegment> formatConsoleLog(const QString &text) {
    QList<ConsoleLogSegment> out;
    if (text.isEmpty()) {
        return out;
    }
    // Bounding comes first, so the patterns run on limited text. Line breaks are evened out before
    // the split, which knows only LF.
    const QStringList lines =
        withoutLoneSurrogates(normalizeLineBreaks(boundedConsoleText(text))).split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        out.append(formatLine(lines.at(i)));
        // A trailing LF is still shown: "a\n" splits into "a" and an empty line, with the
        // separator between them.
        if (i + 1 < lines.size()) {
            out.append(lineSeparator());
        }
    }
    // The separator is muted and not bold, so it merges with a muted neighbour. A segment may
    // therefore contain line feeds.
    return mergeAdjacent(out);
}

QList<ConsoleLogSegment> tokenizeConsoleLog(const QString &text) {
    QList<ConsoleLogSegment> tokens;
    // White space waiting for the next word; it is put in front of that word and takes on its
    // style.
    QString carry;
    for (const ConsoleLogSegment &segment : formatConsoleLog(text)) {
        const QString &value = segment.text;
        if (value.isEmpty()) {
            continue;
        }
        if (!holdsNonWhiteSpace(value)) {
            if (!tokens.isEmpty()) {
                tokens.last().text += value;
            } else {
                carry += value;
            }
            continue;
        }
        // Words: one to 28 non-white-space characters and the blanks and tabs
        // after them. A run longer than 28 is cut into pieces, never between
        // the two halves of a surrogate pair.
        qsizetype position = 0;
        const qsizetype size = value.size();
        while (true) {
            qsizetype start = position;
            while (start < size && isConsoleWhiteSpace(value.at(start))) {
                ++start;
            }
            if (start >= size) {
                break;
            }
            qsizetype end = start;
            // A run of 60 characters without surrogates gives pieces of 28, 28 and 4.
            while (end < size && end - start < kMaxWordChars && !isConsoleWhiteSpace(value.at(end))) {
                ++end;
            }
            // The piece must keep at least one character, or position would not move and the loop
            // would never end.
            if (end < size && end - start > 1 && value.at(end - 1).isHighSurrogate() && value.at(end).isLowSurrogate()) {
                --end;
            }
            // A line feed is not taken here but carried to the next word: "a b\nc" in one segment
            // gives "a ", "b" and "\nc".
            while (end < size && (value.at(end) == QLatin1Char(' ') || value.at(end) == QLatin1Char('\t'))) {
                ++end;
            }
            carry += QStringView(value).mid(position, start - position);
            carry += QStringView(value).mid(start, end - start);
            tokens.append(segment.copyWith(carry));
            carry.clear();
            position = end;
        }
        carry += QStringView(value).mid(position);
    }
    // White space after the last word goes to the last token. A text of nothing but white space
    // gives no tokens at all.
    if (!carry.isEmpty() && !tokens.isEmpty()) {
        tokens.last().text += carry;
    }
    return tokens;
}

// Gives what current has gained over previous when older lines may have dropped off its front. For
// "a\nb\nc" followed by "b\nc\nd" two lines overlap and the result is "\nd".
QString rollingConsoleDelta(const QString &previous, const QString &current) {
    if (current.isEmpty() || current == previous) {
        return QString();
    }
    if (previous.isEmpty()) {
        return current;
    }
    // A plain extension needs no line matching, and this also covers a last line that has merely
    // grown: "ab" to "abc" gives "c".
    if (current.startsWith(previous)) {
        return current.mid(previous.size());
    }

    // The largest k for which the last k lines of the previous text equal the
    // first k lines of the current one: the longest prefix of the current
    // lines that is also a suffix of the previous lines. Knuth-Morris-Pratt
    // over whole lines finds it in linear time; a line hash makes most line
    // comparisons constant-time, and equal hashes are confirmed in full.
    const QString before = normalizeLineBreaks(previous);
    const QString after = normalizeLineBreaks(current);
    const std::vector<LineSpan> beforeLines = lineSpans(before);
    const std::vector<LineSpan> afterLines = lineSpans(after);
    const qsizetype overlapLimit = qsizetype(std::min(beforeLines.size(), afterLines.size()));

    // Both sides are hashed with one seed, or equal lines could get different hashes and be
    // missed.
    const size_t seed = QHashSeed::globalSeed();
    auto viewOf = [](const QString &text, const LineSpan &span) {
        return QStringView(text).mid(span.start, span.length);
    };
    // Only the first overlapLimit lines of the current text and the last
    // overlapLimit lines of the previous text can take part.
    std::vector<size_t> patternHash(overlapLimit);
    std::vector<size_t> textHash(overlapLimit);
    const qsizetype textOffset = qsizetype(beforeLines.size()) - overlapLimit;
    for (qsizetype i = 0; i < overlapLimit; ++i) {
        patternHash[i] = qHash(viewOf(after, afterLines[i]), seed);
        textHash[i] = qHash(viewOf(before, beforeLines[textOffset + i]), seed);
    }
    auto patternEqual = [&](qsizetype a, qsizetype b) {
        return patternHash[a] == patternHash[b] && viewOf(after, afterLines[a]) == viewOf(after, afterLines[b]);
    };
    auto matches = [&](qsizetype textIndex, qsizetype patternIndex) {
        return textHash[textIndex] == patternHash[patternIndex] &&
               viewOf(before, beforeLines[textOffset + textIndex]) == viewOf(after, afterLines[patternIndex]);
    };

    // failure[i] is the length of the longest run of first lines, shorter than i + 1, that also
    // ends at line i. For the lines a, b, a, b, c it holds 0, 0, 1, 2, 0.
    std::vector<qsizetype> failure(overlapLimit, 0);
    for (qsizetype i = 1, k = 0; i < overlapLimit; ++i) {
        while (k > 0 && !patternEqual(i, k)) {
            k = failure[k - 1];
        }
        if (patternEqual(i, k)) {
            ++k;
        }
        failure[i] = k;
    }
    qsizetype matched = 0;
    // matched counts the first current lines that agree with the previous lines ending at i. For
    // previous x, a, b, a and current a, b, c the offset is 1; matched goes 1, 2, then falls back
    // to 0 and ends at 1, for the shared "a".
    for (qsizetype i = 0; i < overlapLimit; ++i) {
        while (matched > 0 && !matches(i, matched)) {
            matched = failure[matched - 1];
        }
        if (matches(i, matched)) {
            ++matched;
        }
        // The text and the pattern are equally long, so a full match can
        // only happen at the very last line.
    }

    // Nothing overlaps, so the whole text counts as new, with its own line breaks and no LF in
    // front.
    if (matched == 0) {
        return current;
    }
    // Every current line already stands at the end of the previous text.
    if (matched == qsizetype(afterLines.size())) {
        return QString();
    }
    // The LF separates the last shared line from the first new one, since a span leaves out its
    // line feed.
    return QLatin1Char('\n') + after.mid(afterLines[matched].start);
}

} // namespace vendrel
