#pragma once

#include <QString>

namespace vendrel {

// Holds back the unfinished end of incoming console text until white space
// follows it, so that streamed words are never cut in the middle.
class SmoothConsoleBuffer {
public:
    // Appends the text and returns what is ready to stream: everything up to
    // and including the last white space (tab, LF, VT, FF, CR, blank), when
    // that holds a visible character; "" otherwise. White space alone is
    // never released here.
    QString add(const QString &text);
    // Returns the pending text and empties it.
    QString flush();
    void clear() { _pending.clear(); }

    const QString &pending() const { return _pending; }

private:
    QString _pending;
};

} // namespace vendrel
