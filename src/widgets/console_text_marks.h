#pragma once

#include <QString>

namespace vendrel {

class AppController;
class TunnelProfile;

// How far a console view has shown a profile's tunnel text: the
// controller's live text of the profile and the profile's own console text,
// as they were when last read. A later reading gives the text that came
// since, or says that the view has to start over.
struct ConsoleTextMarks {
    // What a later reading brought.
    struct Step {
        enum class Kind {
            nothing,     // neither text moved
            liveText,    // the live text grew: `text` is what it gained
            consoleText, // only the console text moved: `text` is its difference
            startOver,   // the live text was cut or replaced: show the whole console again
        };
        Kind kind = Kind::nothing;
        QString text;
    };

    QString live;
    QString console;

    // The text a view of the profile starts with: the profile's console
    // text, or the controller's whole console of it while that is empty.
    static QString startingText(const AppController &controller, const TunnelProfile &profile);

    // Marks the profile's texts as shown now.
    void markShown(const AppController &controller, const TunnelProfile &profile);
    void set(const QString &liveText, const QString &consoleText) {
        live = liveText;
        console = consoleText;
    }
    void clear() { set(QString(), QString()); }

    // Reads the profile's texts again and moves the marks to them. With
    // consoleOnlyWhileLive, a move of the console text while the live text
    // exists is only noted.
    Step advance(const QString &liveText, const QString &consoleText, bool consoleOnlyWhileLive = false);
};

} // namespace vendrel
