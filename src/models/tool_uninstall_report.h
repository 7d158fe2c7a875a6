#pragma once

#include <QString>
#include <QStringList>

namespace vendrel {

// The result of removing one tool: what was done, in order, and how it ended.
class ToolUninstallReport {
public:
    ToolUninstallReport(QString tool, bool succeeded, QString summary, QStringList steps = {})
        : _tool(std::move(tool)), _succeeded(succeeded), _summary(std::move(summary)), _steps(std::move(steps)) {}

    const QString &tool() const { return _tool; }
    bool succeeded() const { return _succeeded; }
    const QString &summary() const { return _summary; }
    const QStringList &steps() const { return _steps; }

    // Plain text for the clipboard: "<tool> uninstall: completed|failed",
    // the summary, then a blank line and "- <step>" per step; no trailing
    // white space.
    QString copyText() const;

private:
    QString _tool;
    bool _succeeded;
    QString _summary;
    QStringList _steps;
};

} // namespace vendrel
