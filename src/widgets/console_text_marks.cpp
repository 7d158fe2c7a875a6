/*
 * Finds what a console view still has to show by comparing a new reading of two texts with the
 * marks left by the last one, then moves the marks.
 */
#include "widgets/console_text_marks.h"

#include "controllers/app_controller.h"
#include "utils/console_log_formatter.h"

namespace vendrel {

QString ConsoleTextMarks::startingText(const AppController &controller, const TunnelProfile &profile) {
    return profile.consoleText().isEmpty() ? controller.profileConsole(profile) : profile.consoleText();
}

void ConsoleTextMarks::markShown(const AppController &controller, const TunnelProfile &profile) {
    set(controller.profileLiveConsole(profile), profile.consoleText());
}

ConsoleTextMarks::Step ConsoleTextMarks::advance(const QString &liveText, const QString &consoleText,
                                                 bool consoleOnlyWhileLive) {
    using Kind = Step::Kind;
    if (liveText == live) {
        // A console change held back here still moves its mark, so it is not reported later.
        if (consoleText == console || (consoleOnlyWhileLive && !liveText.isEmpty())) {
            console = consoleText;
            return {};
        }
        Step step{Kind::consoleText, rollingConsoleDelta(console, consoleText)};
        console = consoleText;
        return step;
    }
    console = consoleText;
    // An empty mark prefixes any text, so the first live text comes whole; "abc" to "abcde" yields
    // "de", "abc" to "ab" starts over.
    if (!liveText.startsWith(live)) {
        live = liveText;
        return {Kind::startOver, QString()};
    }
    Step step{Kind::liveText, liveText.mid(live.size())};
    live = liveText;
    return step;
}

} // namespace vendrel
