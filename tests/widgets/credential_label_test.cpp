/*
 * Checks that credentialLabel takes its wording from the language scope set on the widget it is
 * given, and uses the credential's own displayName when given no widget.
 */
#include "widgets/credential_label.h"

#include "ui_foundation/localized_text.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

TEST(CredentialLabelTest, AnEnvironmentKeyIsMarkedInTheViewsLanguageAStoredKeyKeepsItsName) {
    const RuntimeCredential stored("a", "Claude", "Team", "", false, true);
    // The fifth argument, true only for this credential, marks the key as coming from the
    // environment.
    const RuntimeCredential environment("e", "OpenAI", "OPENAI_API_KEY", "", true, true);
    const struct {
        AppLanguage language;
        QString environmentLabel;
    } cases[] = {
        {AppLanguage::english, QStringLiteral("OPENAI_API_KEY (OpenAI · environment)")},
        {AppLanguage::thai, QStringLiteral("OPENAI_API_KEY (OpenAI · ตัวแปรสภาพแวดล้อม)")},
        {AppLanguage::chinese, QStringLiteral("OPENAI_API_KEY (OpenAI · 环境变量)")},
    };
    for (const auto &c : cases) {
        QWidget view;
        setLocalizationScope(&view, c.language);
        EXPECT_EQ(credentialLabel(&view, environment), c.environmentLabel);
        // Repeated in each language because this label must not change with it.
        EXPECT_EQ(credentialLabel(&view, stored), QStringLiteral("Team (Claude)"));
    }
    // Outside any view the model's own English name is kept.
    EXPECT_EQ(credentialLabel(nullptr, environment), environment.displayName());
}

} // namespace
} // namespace vendrel
