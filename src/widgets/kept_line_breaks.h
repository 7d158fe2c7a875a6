#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QFont;
class QPaintDevice;

namespace vendrel {

// Where the window's wrapped texts may end a line. Qt breaks Thai with a
// dictionary that splits words a reader reads as one (รี|สตาร์ท, รัน|ไทม์,
// ตั้ง|ค่า) and that breaks after every invisible joiner or no-break space
// all the same; it also breaks a path after any "/" and a number from the
// word that counts it ("33 ⏎ 个", "32 ⏎ ตัว"). These functions find such
// runs and, where a line would end inside one, end the line before it
// instead, with a line separator of their own: no invisible character has
// to stand in the texts.

// A part of a text, [start, end).
struct KeptRun {
    qsizetype start = 0;
    qsizetype end = 0;
    bool operator==(const KeptRun &) const = default;
};

// The runs of text that no line may end inside, in order and apart: the
// Thai words the line breaker splits, paths ("~/.serena/logs") and a number
// with the Thai or Chinese word that counts it ("33 个", "32 ตัว"). None in
// a text without Thai or Chinese: English keeps the lines Qt gives it.
QList<KeptRun> runsKeptWhole(const QString &text);

// How wide the widest kept run of text is in the font, with what follows it
// up to the next place a line may end ("~/.serena/logs。"); 0 without one.
qreal widestRunKeptWhole(const QString &text, const QFont &font);

// Whether some line of the text, wrapped at some width, could end inside a
// kept run or with an opening mark whose word starts the next line (which
// only the Thai line breaker allows).
bool hasLinesToKeep(const QString &text);

// text, word-wrapped at width in the font, with a line separator wherever a
// line would otherwise end inside a kept run (before the run, and before the
// opening marks it starts with) or with an opening quote or bracket whose
// word starts the next line (before the marks). A run longer than a whole
// line, a line holding nothing but opening marks, the last line and a line
// the text itself ends keep their breaks.
QString withLinesKeptWhole(QString text, const QFont &font, QPaintDevice *device, int width);

// The lines of text as Qt lays it out at width in the font (word-wrapped or
// not), without the line breaks between them.
QStringList laidOutLines(const QString &text, const QFont &font, QPaintDevice *device, int width, bool wrap = true);

} // namespace vendrel
