/*
 * Tests which families a language is drawn in and what is said when no installed font has its
 * script. Each test installs a made-up family list and then asks ScriptFonts for a font or a
 * notice, so the answers do not depend on the machine's fonts. The list is static state that
 * outlives a test, which is why it is taken away after each one.
 */
#include "ui_foundation/script_fonts.h"

#include <gtest/gtest.h>

namespace vendrel {
namespace {

// A machine with Latin faces and, when asked, one Thai face.
class ScriptFontsTest : public ::testing::Test {
protected:
    // The flags are captured by value because the source is called after install has returned.
    // Loma stands under Latin as well as Thai: one face can serve both.
    void install(bool thai, bool chinese) {
        ScriptFonts::setFamilySource([thai, chinese](QFontDatabase::WritingSystem system) {
            switch (system) {
            case QFontDatabase::Latin: return QStringList{"DejaVu Sans", "Loma"};
            case QFontDatabase::Thai: return thai ? QStringList{"Loma"} : QStringList();
            case QFontDatabase::SimplifiedChinese: return chinese ? QStringList{"WenQuanYi Zen Hei"} : QStringList();
            default: return QStringList();
            }
        });
    }
    void TearDown() override { ScriptFonts::setFamilySource({}); }
};

TEST_F(ScriptFontsTest, ALanguageIsDrawnInAFaceThatHasItsScript) {
    install(true, true);
    QFont base;
    base.setFamilies({"DejaVu Sans"});
    // The base's own families draw English; Thai and Chinese are led by a
    // face of their script, with the base's families after it.
    EXPECT_EQ(ScriptFonts::fontFor(AppLanguage::english, base)->families(), QStringList{"DejaVu Sans"});
    EXPECT_EQ(ScriptFonts::fontFor(AppLanguage::thai, base)->families(), (QStringList{"Loma", "DejaVu Sans"}));
    EXPECT_EQ(ScriptFonts::fontFor(AppLanguage::chinese, base)->families(),
              (QStringList{"WenQuanYi Zen Hei", "DejaVu Sans"}));
    // Case and position do not matter: "loma" in second place already covers Thai, so no face is
    // put in front.
    base.setFamilies({"Noto Sans", "loma"});
    EXPECT_EQ(ScriptFonts::fontFor(AppLanguage::thai, base)->families(), (QStringList{"Noto Sans", "loma"}));
}

TEST_F(ScriptFontsTest, AMissingFontIsReportedOncePerLanguage) {
    install(false, true);
    EXPECT_FALSE(ScriptFonts::fontFor(AppLanguage::thai, QFont()).has_value());
    EXPECT_EQ(ScriptFonts::unavailableName(AppLanguage::thai), QStringLiteral("Thai (no font installed)"));
    EXPECT_FALSE(ScriptFonts::takeMissingFontNotice(AppLanguage::english));
    EXPECT_FALSE(ScriptFonts::takeMissingFontNotice(AppLanguage::chinese));
    const std::optional<QString> notice = ScriptFonts::takeMissingFontNotice(AppLanguage::thai);
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->startsWith(QStringLiteral("No installed font can show Thai text"))) << notice->toStdString();
    EXPECT_TRUE(notice->contains(QStringLiteral("fonts-noto-core")));
    EXPECT_FALSE(ScriptFonts::takeMissingFontNotice(AppLanguage::thai)) << "told once";
    // Chinese was asked about above while its font was there; that empty answer must not use up
    // the notice due now.
    install(false, false);
    EXPECT_TRUE(ScriptFonts::takeMissingFontNotice(AppLanguage::chinese)->contains(QStringLiteral("fonts-noto-cjk")));
}

} // namespace
} // namespace vendrel
