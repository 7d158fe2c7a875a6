#pragma once

#include <QList>
#include <QString>
#include <QStringView>

namespace vendrel {

// The colour roles of console text; the console view maps each to a colour.
enum class ConsoleLogTone { normal, muted, timestamp, info, success, warning, error, accent };

// "ConsoleLogTone." followed by the value's name.
QString consoleLogToneText(ConsoleLogTone tone);

// One styled piece of console text. The text may hold line breaks (LF); in
// the lists the functions below return it is never empty.
struct ConsoleLogSegment {
    QString text;
    ConsoleLogTone tone = ConsoleLogTone::normal;
    bool bold = false;

    ConsoleLogSegment copyWith(const QString &newText) const { return ConsoleLogSegment{newText, tone, bold}; }
    bool operator==(const ConsoleLogSegment &other) const = default;
};

// A console text longer than 120,000 characters is shown as its first
// 30,000 and its last 90,000 characters around a note of how many were left
// out ("\n... [N characters omitted from UI; raw log is preserved] ...\n");
// a shorter text, or one already in that form, as it is.
inline constexpr qsizetype kConsoleTextMaxChars = 120000;
inline constexpr qsizetype kConsoleTextHeadChars = 30000;
inline constexpr qsizetype kConsoleTextTailChars = 90000;
QString shortenedConsoleText(const QString &text);
// The same form for a producer that never holds the whole text: its first
// characters (at least 30,001), its length (over 120,000) and its last
// characters (at least 90,001).
QString shortenedConsoleText(QStringView head, qsizetype size, QStringView tail);

// Bounds the text (120,000 characters in all, 16,000 per line), splits it
// into lines and styles each line: Serena log lines, JSON log lines,
// bracketed time stamps, inline time stamps and the tone of the message.
// Lines are separated by a "\n" segment in the muted tone; adjacent pieces of
// the same style are joined. An empty text gives an empty list.
QList<ConsoleLogSegment> formatConsoleLog(const QString &text);

// The same styling cut into stream words: each word is leading white space
// or line breaks, one to 28 non-white-space characters and the blanks and
// tabs after them. White space only gives an empty list.
QList<ConsoleLogSegment> tokenizeConsoleLog(const QString &text);

// The part of the current text that is new compared with the previous one,
// where the producer keeps its text as a rolling window: the rest after the
// previous text when the current one starts with it; else the lines after
// the largest run of lines that ends the previous text and begins the
// current one (preceded by one LF, "" when none follows); else the whole
// current text. Runs in time linear in the two texts.
QString rollingConsoleDelta(const QString &previous, const QString &current);

// The line feeds of a text, counted a byte at a time with memchr (a 10 MiB
// text in well under a millisecond).
qint64 countConsoleLineFeeds(QStringView text);

// Where the newest lines of a text begin that a console shows of it: the
// start of the first whole line among its last maxChars characters (the
// text's start when it is no longer and startsLine); when its last line
// alone is longer, maxChars from its end, never inside a surrogate pair.
// startsLine: whether the text's first character begins a line.
qsizetype newestConsoleLinesStart(QStringView text, qsizetype maxChars, bool startsLine = true);

// White space as console text patterns see it: the ASCII controls 9 to 13,
// the blank and the Unicode space separators, line and paragraph separators
// and the byte-order mark.
bool isConsoleWhiteSpace(QChar c);

} // namespace vendrel
