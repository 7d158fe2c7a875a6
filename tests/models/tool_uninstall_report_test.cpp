/*
 * Checks the plain text that an uninstall report offers for copying: a headline with the outcome,
 * the summary, and the steps as a list after a blank line.
 */
#include "models/tool_uninstall_report.h"

#include <gtest/gtest.h>

using namespace vendrel;

// Without steps the blank line goes too, and trailing white space is cut from the end. An empty
// summary keeps its line, hence three line breaks before "- Step one".
TEST(ToolUninstallReportTest, CopyText) {
    struct Case {
        ToolUninstallReport report;
        QString text;
    };
    const Case cases[] = {
        {ToolUninstallReport("uv", true, "Removed", {"A", "B"}), "uv uninstall: completed\nRemoved\n\n- A\n- B"},
        {ToolUninstallReport("Serena", false, "Could not remove Serena."),
         "Serena uninstall: failed\nCould not remove Serena."},
        {ToolUninstallReport("tunnel-client", false, "Summary  \n", {}), "tunnel-client uninstall: failed\nSummary"},
        {ToolUninstallReport("uv", true, "", {"Step one  "}), "uv uninstall: completed\n\n\n- Step one"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.report.copyText(), c.text);
    }
}
