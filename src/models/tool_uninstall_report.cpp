/*
 * Renders an uninstall result as text, ending each line with a line feed and trimming the end once
 * when all parts are in.
 */
#include "models/tool_uninstall_report.h"

namespace vendrel {

QString ToolUninstallReport::copyText() const {
    QString text = _tool + QStringLiteral(" uninstall: ") +
                   (_succeeded ? QStringLiteral("completed") : QStringLiteral("failed")) + '\n';
    text += _summary + '\n';
    if (!_steps.isEmpty()) {
        text += '\n';
        for (const QString &step : _steps) {
            text += QStringLiteral("- ") + step + '\n';
        }
    }
    // Removes the last line feed along with any blanks that end the last step, or the summary when
    // there are no steps.
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) {
        --end;
    }
    text.truncate(end);
    return text;
}

} // namespace vendrel
