/*
 * Checks that toolScanText translates two fixed placeholders of a tool scan into the language of
 * the view and passes other stored text through unchanged.
 */
#include "widgets/tool_scan_text.h"

#include "ui_foundation/app_localizations.h"
#include "ui_foundation/localized_text.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

TEST(ToolScanTextTest, OnlyTheScansTwoPlaceholdersAreTranslated) {
    // The match is exact and minds the case: "not detected" stays English on a Thai page, and so
    // does a longer sentence that begins with "Not". An empty text stays empty.
    const struct {
        AppLanguage language;
        QString stored;
        QString shown;
    } cases[] = {
        {AppLanguage::thai, QStringLiteral("Not detected"), QStringLiteral("ไม่พบ")},
        {AppLanguage::chinese, QStringLiteral("Not detected"), QStringLiteral("未检测到")},
        {AppLanguage::english, QStringLiteral("Not detected"), QStringLiteral("Not detected")},
        {AppLanguage::chinese, QStringLiteral("Not scanned"), AppLocalizations(AppLanguage::chinese).t(QStringLiteral("notScanned"))},
        // Versions, paths and errors are the tools' own words.
        {AppLanguage::thai, QStringLiteral("uv 0.9.5"), QStringLiteral("uv 0.9.5")},
        {AppLanguage::chinese, QStringLiteral("Not installed or not found on PATH."),
         QStringLiteral("Not installed or not found on PATH.")},
        {AppLanguage::thai, QStringLiteral("not detected"), QStringLiteral("not detected")},
        {AppLanguage::thai, QString(), QString()},
    };
    // The row for "Not scanned" takes its expected text from the translations themselves, so it
    // would also pass if the Chinese entry were still English. This rules that out first.
    ASSERT_NE(AppLocalizations(AppLanguage::chinese).t(QStringLiteral("notScanned")), QStringLiteral("Not scanned"));
    for (const auto &c : cases) {
        QWidget view;
        setLocalizationScope(&view, c.language);
        EXPECT_EQ(toolScanText(&view, c.stored), c.shown) << c.stored.toStdString();
    }
}

} // namespace
} // namespace vendrel
