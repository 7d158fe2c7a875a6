#pragma once

#include "models/tool_uninstall_report.h"
#include "widgets/overlay_host.h"

#include <qcoro/qcorotask.h>

namespace vendrel {

class AppActionButton;

// What a tool removal did: completed or not, the summary and the numbered
// steps, with Copy (the report's plain text to the clipboard) and Close.
class UninstallReportDialog : public OverlayDialog {
    Q_OBJECT
public:
    explicit UninstallReportDialog(ToolUninstallReport report, QWidget *parent = nullptr);
    const ToolUninstallReport &report() const { return _report; }
    AppActionButton *copyButton() const { return _copy; }
    AppActionButton *closeButton() const { return _close; }
    // The step texts as listed.
    QStringList listedSteps() const { return _steps; }
    void copy();

private:
    ToolUninstallReport _report;
    AppActionButton *_copy;
    AppActionButton *_close;
    QStringList _steps;
};

// Shows the report and completes when it has been closed.
QCoro::Task<void> showUninstallReport(QWidget *context, ToolUninstallReport report);

} // namespace vendrel
