#include "widgets/kept_line_breaks.h"

#include <QFont>
#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <optional>

namespace vendrel {

namespace {

// Thai words of the window's texts that the line breaker's dictionary cuts
// in two though each reads as one word: loanwords whose parts mean nothing
// alone (รี|สตาร์ท, รัน|ไทม์, โท|เค็น) and compounds whose first part
// reads as another word (ตั้ง|ค่า, ตัว|อักษร, ล่า|สุด, คัด|ลอก).
constexpr const char16_t *kThaiWholeWords[] = {
    u"รีสตาร์ท",   u"รันไทม์",   u"โทเค็น",   u"ปลั๊กอิน",  u"อินสแตนซ์", u"เว็บไซต์",
    u"ตั้งค่า",     u"ตัวอักษร",  u"ล่าสุด",    u"คัดลอก",   u"สภาพแวดล้อม", u"เชื่อมต่อ",
    u"ค้นพบ",     u"กู้คืน",     u"ลงทะเบียน", u"เนื่องจาก", u"ปลดล็อก",   u"ดำเนินการ",
    u"ผู้ใช้",      u"ถอนการติดตั้ง", u"การตั้งค่า", u"ความถูกต้อง", u"ข้อมูลลับ", u"ข้อมูลรับรอง",
    u"ตรวจหา",    u"ตอบกลับ",   u"ชื่อแทน",   u"ต่อเนื่อง",  u"ทีละ",      u"ผู้เดียว",
    u"ความจำ",    u"สักครู่",    u"ค้นหา",     u"ขึ้นต้น",    u"ข้อผิดพลาด",
};

// The loanword prefix "re-" (รีเซ็ต, รีโหลด, รีบูต): the dictionary cuts
// after it whatever follows, so no line ends there before a Thai letter,
// whether the word is listed or not.
const QStringView kThaiRePrefix(u"รี");

bool isThai(QChar c) { return c.script() == QChar::Script_Thai; }
bool isHan(QChar c) { return c.script() == QChar::Script_Han; }

// What only Thai or Chinese text holds: their letters, and the marks of
// Chinese ("，", "：", "。").
bool isThaiOrChinese(QChar c) {
    const char16_t u = c.unicode();
    return isThai(c) || isHan(c) || (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFFEF);
}

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// The marks that open what follows them: quotes (“ ‘ «) and brackets.
bool opensWhatFollows(QChar c) {
    const QChar::Category category = c.category();
    return category == QChar::Punctuation_InitialQuote || category == QChar::Punctuation_Open;
}

// What a line may end with after its last visible character.
bool isTrailingBlank(QChar c) { return c.isSpace() || c.category() == QChar::Other_Format; }

bool isHardBreak(QChar c) { return c == QLatin1Char('\n') || c == QChar::LineSeparator; }

// The characters a path or an address is written with.
bool isPathCharacter(QChar c) {
    if (c.unicode() > 0x7E || c.unicode() <= 0x20) {
        return false;
    }
    if (c.isLetterOrNumber()) {
        return true;
    }
    return QStringView(u"~./_-+@%:=?&#,").contains(c);
}

void addThaiWords(const QString &text, QList<KeptRun> &runs) {
    if (std::none_of(text.cbegin(), text.cend(), isThai)) {
        return;
    }
    for (const char16_t *word : kThaiWholeWords) {
        const QStringView whole(word);
        for (qsizetype at = text.indexOf(whole); at >= 0; at = text.indexOf(whole, at + whole.size())) {
            runs.append({at, at + whole.size()});
        }
    }
    std::optional<QTextBoundaryFinder> breaks;
    for (qsizetype at = text.indexOf(kThaiRePrefix); at >= 0; at = text.indexOf(kThaiRePrefix, at + 1)) {
        const qsizetype after = at + kThaiRePrefix.size();
        if (after >= text.size() || !isThai(text.at(after)) || !text.at(after).isLetter()) {
            continue;
        }
        if (!breaks) {
            breaks.emplace(QTextBoundaryFinder::Line, text);
        }
        breaks->setPosition(int(after));
        if (!breaks->isAtBoundary()) {
            continue;
        }
        qsizetype end = breaks->toNextBoundary();
        if (end < 0) {
            end = text.size();
        }
        while (end > after && text.at(end - 1).isSpace()) {
            --end;
        }
        runs.append({at, end});
    }
}

// Runs of path characters holding a "/" between others: "~/.serena/logs",
// "uv/uvx/uvw", a URL.
void addPaths(const QString &text, QList<KeptRun> &runs) {
    for (qsizetype at = 0; at < text.size();) {
        if (!isPathCharacter(text.at(at))) {
            ++at;
            continue;
        }
        qsizetype end = at;
        bool slash = false;
        bool other = false;
        while (end < text.size() && isPathCharacter(text.at(end))) {
            (text.at(end) == QLatin1Char('/') ? slash : other) = true;
            ++end;
        }
        if (slash && other) {
            runs.append({at, end});
        }
        at = end;
    }
}

// A number with the Thai or Chinese word after it that counts it ("33 个。",
// "32 ตัว", "12 รายการ"): the number, the blanks and that word up to the
// next place a line may end.
void addCountedNumbers(const QString &text, QList<KeptRun> &runs) {
    std::optional<QTextBoundaryFinder> breaks;
    for (qsizetype at = 0; at < text.size(); ++at) {
        if (!isAsciiDigit(text.at(at)) || (at > 0 && text.at(at - 1).isLetterOrNumber())) {
            continue;
        }
        qsizetype end = at;
        while (end < text.size() &&
               (isAsciiDigit(text.at(end)) || ((text.at(end) == QLatin1Char(',') || text.at(end) == QLatin1Char('.')) &&
                                               end + 1 < text.size() && isAsciiDigit(text.at(end + 1))))) {
            ++end;
        }
        qsizetype word = end;
        while (word < text.size() && (text.at(word) == QLatin1Char(' ') || text.at(word) == QChar::Nbsp)) {
            ++word;
        }
        if (word < text.size() && (isThai(text.at(word)) || isHan(text.at(word)))) {
            if (!breaks) {
                breaks.emplace(QTextBoundaryFinder::Line, text);
            }
            breaks->setPosition(int(word));
            qsizetype wordEnd = breaks->toNextBoundary();
            if (wordEnd < 0) {
                wordEnd = text.size();
            }
            while (wordEnd > word && text.at(wordEnd - 1).isSpace()) {
                --wordEnd;
            }
            runs.append({at, wordEnd});
        }
        at = end;
    }
}

// The first place where a line of text laid out at width ends inside what it
// keeps whole, as the place to end that line instead; -1 when there is none.
qsizetype firstCut(const QString &text, const QList<KeptRun> &runs, const QFont &font, QPaintDevice *device,
                   int width) {
    QString laidOut = text;
    laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laidOut, font, device);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qsizetype cut = -1;
    for (QTextLine line = layout.createLine(); line.isValid() && cut < 0; line = layout.createLine()) {
        line.setLineWidth(width);
        const qsizetype start = line.textStart();
        const qsizetype end = start + line.textLength();
        if (end <= start || end >= text.size() || isHardBreak(text.at(end - 1))) {
            continue;
        }
        // An opening mark the line ends with goes down to its word.
        qsizetype marks = end;
        while (marks > start && isTrailingBlank(text.at(marks - 1))) {
            --marks;
        }
        qsizetype first = marks;
        while (first > start && opensWhatFollows(text.at(first - 1))) {
            --first;
        }
        if (first < marks && first > start) {
            cut = first;
            break;
        }
        // A run the line ends inside goes down whole, with the marks that
        // open it; one that starts the line is longer than the line.
        const auto inside = std::find_if(runs.cbegin(), runs.cend(), [end](const KeptRun &run) {
            return run.start < end && end < run.end;
        });
        if (inside != runs.cend() && inside->start > start) {
            qsizetype before = inside->start;
            while (before > start && opensWhatFollows(text.at(before - 1))) {
                --before;
            }
            if (before > start) {
                cut = before;
            }
        }
    }
    layout.endLayout();
    return cut;
}

} // namespace

QList<KeptRun> runsKeptWhole(const QString &text) {
    QList<KeptRun> found;
    // Only Thai and Chinese text is cut where its reader reads one thing:
    // every other keeps the lines Qt gives it (an English path included).
    if (std::none_of(text.cbegin(), text.cend(), isThaiOrChinese)) {
        return found;
    }
    addThaiWords(text, found);
    addPaths(text, found);
    addCountedNumbers(text, found);
    if (found.isEmpty()) {
        return found;
    }
    std::sort(found.begin(), found.end(), [](const KeptRun &a, const KeptRun &b) {
        return a.start < b.start || (a.start == b.start && a.end > b.end);
    });
    // Runs that overlap are kept whole together ("12 โท" and "โทเค็น").
    QList<KeptRun> runs{found.constFirst()};
    for (qsizetype i = 1; i < found.size(); ++i) {
        if (found.at(i).start < runs.back().end) {
            runs.back().end = std::max(runs.back().end, found.at(i).end);
        } else {
            runs.append(found.at(i));
        }
    }
    return runs;
}

qreal widestRunKeptWhole(const QString &text, const QFont &font) {
    const QList<KeptRun> runs = runsKeptWhole(text);
    if (runs.isEmpty()) {
        return 0;
    }
    const QFontMetricsF metrics(font);
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    qreal widest = 0;
    for (const KeptRun &run : runs) {
        breaks.setPosition(int(run.end));
        qsizetype end = breaks.isAtBoundary() ? run.end : breaks.toNextBoundary();
        if (end < 0) {
            end = text.size();
        }
        while (end > run.end && text.at(end - 1).isSpace()) {
            --end;
        }
        widest = std::max(widest, metrics.horizontalAdvance(text.mid(run.start, end - run.start)));
    }
    return widest;
}

bool hasLinesToKeep(const QString &text) {
    const bool thai = std::any_of(text.cbegin(), text.cend(), isThai);
    return (thai && std::any_of(text.cbegin(), text.cend(), opensWhatFollows)) || !runsKeptWhole(text).isEmpty();
}

QString withLinesKeptWhole(QString text, const QFont &font, QPaintDevice *device, int width) {
    if (width <= 0) {
        return text;
    }
    QList<KeptRun> runs = runsKeptWhole(text);
    const auto openers = std::count_if(text.cbegin(), text.cend(), opensWhatFollows);
    if (openers == 0 && runs.isEmpty()) {
        return text;
    }
    // Each pass ends one line earlier; what it moves starts its line and is
    // never moved again.
    const qsizetype passes = openers + runs.size();
    for (qsizetype pass = 0; pass < passes; ++pass) {
        const qsizetype cut = firstCut(text, runs, font, device, width);
        if (cut < 0) {
            break;
        }
        text.insert(cut, QChar::LineSeparator);
        runs = runsKeptWhole(text);
    }
    return text;
}

QStringList laidOutLines(const QString &text, const QFont &font, QPaintDevice *device, int width, bool wrap) {
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(shown, font, device);
    QTextOption option;
    option.setWrapMode(wrap ? QTextOption::WordWrap : QTextOption::NoWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        QString part = shown.mid(line.textStart(), line.textLength());
        part.remove(QChar::LineSeparator);
        lines << part;
    }
    layout.endLayout();
    return lines;
}

} // namespace vendrel
