#pragma once

#include <QString>
#include <QtGlobal>

namespace vendrel {

// What one read of a project's live Serena log hands a console: the newest
// complete lines of the project, each ended by a line feed, and how many
// lines came before them that the read left out (a growth longer than a
// console shows whole). The lines left out are counted as a console counts
// them: by their line feeds.
class SerenaLiveDelta {
public:
    SerenaLiveDelta() = default;
    explicit SerenaLiveDelta(QString text, qint64 skippedLines = 0)
        : _text(std::move(text)), _skippedLines(skippedLines) {}

    const QString &text() const { return _text; }
    qint64 skippedLines() const { return _skippedLines; }
    // Nothing new: no line shown and none left out.
    bool isEmpty() const { return _text.isEmpty() && _skippedLines == 0; }

    bool operator==(const SerenaLiveDelta &other) const = default;

private:
    QString _text;
    qint64 _skippedLines = 0;
};

} // namespace vendrel
