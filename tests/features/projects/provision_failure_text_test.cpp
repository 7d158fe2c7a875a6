/*
 * Checks the text a user reads when setting up a new project fails. provisionFailureText builds it
 * from a widget, the stage that failed, if there was one, and the cause that was named. The widget
 * serves to carry the language, so each test puts a localization scope on a QWidget before it asks
 * for a text. English wording is pinned by a table, while Thai and Chinese are checked by
 * comparing them with English or by phrases they must or must not contain.
 */
#include "features/projects/provision_failure_text.h"

#include "ui_foundation/localized_text.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using Stage = ProvisionStage;

// A named cause outranks the stage. Stage::prepareSerena appears with four causes and gives four
// different texts; only Cause::unspecified falls back to the stage's own wording. With neither a
// stage nor a cause the general "could not be set up" text is left.
TEST(ProvisionFailureTextTest, TheCauseTheServiceNamedDecidesElseTheStageThatFailed) {
    QWidget context;
    setLocalizationScope(&context, AppLanguage::english);
    using Cause = FailureCause;
    const struct {
        const char *name;
        std::optional<Stage> stage;
        Cause cause;
        QString happened;
        // Compared as a prefix, unlike `happened`, which must match whole. The rest of the next
        // step can be reworded without touching this table.
        QString nextStarts;
        // The offer to install follows the cause and not the stage: serenaUnusable expects it,
        // while the unspecified failure of the same prepareSerena stage does not.
        bool serena;
    } cases[] = {
        {"Serena's uv environment missing", Stage::prepareSerena, Cause::serenaUnusable,
         QStringLiteral("Serena is not installed where new projects need it."), QStringLiteral("Install or repair Serena"),
         true},
        {"no language detected", Stage::prepareSerena, Cause::noProjectLanguage,
         QStringLiteral("No programming language could be detected in the project folder."),
         QStringLiteral("Choose the project's languages"), false},
        {"nothing Serena can analyse", Stage::prepareSerena, Cause::noSourceFiles,
         QStringLiteral("Serena found no source files it can analyse in the project folder."),
         QStringLiteral("Add the project's source files"), false},
        {"the local MCP server not answering the tunnel, found by the control-plane check",
         Stage::verifyControlPlane, Cause::mcpServerNotReady,
         QStringLiteral("The tunnel started but never became ready: the MCP server behind it did not answer in time."),
         QStringLiteral("Wait until the project's Serena has finished starting"), false},
        {"the key unreadable", Stage::validateProfile, Cause::credentialUnreadable,
         QStringLiteral("The runtime API key was refused."), QStringLiteral("Check the key"), false},
        {"another Serena preparation failure", Stage::prepareSerena, Cause::unspecified,
         QStringLiteral("The Serena project could not be prepared in this folder."), QStringLiteral("Check that"), false},
        {"the control plane unreachable", Stage::verifyControlPlane, Cause::unspecified,
         QStringLiteral("The tunnel could not reach OpenAI."), QStringLiteral("Check your network"), false},
        {"the doctor's complaint", Stage::validateProfile, Cause::unspecified,
         QStringLiteral("The new tunnel profile did not pass tunnel-client's checks."), QStringLiteral("Check the OpenAI"),
         false},
        {"no failed stage", std::nullopt, Cause::unspecified, QStringLiteral("The new project could not be set up."),
         QStringLiteral("Try again"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProvisionFailureText text = provisionFailureText(&context, c.stage, c.cause);
        EXPECT_EQ(text.happened, c.happened);
        EXPECT_TRUE(text.nextStep.startsWith(c.nextStarts)) << text.nextStep.toStdString();
        EXPECT_EQ(text.offersSerenaInstall, c.serena);
        // English puts one blank between the two parts. Chinese joins them differently, which
        // EveryLanguageHasItsOwnWords covers.
        EXPECT_EQ(text.sentence(), text.happened + QStringLiteral(" ") + text.nextStep);
    }
}

// A failed set-up takes back the tunnel profile it made, so the way on
// never sends the user to that profile's runtime log on the Profiles page.
TEST(ProvisionFailureTextTest, TheWayOnNamesNoPageOfTheProfileTheFailureTookBack) {
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::thai, AppLanguage::chinese}) {
        QWidget context;
        setLocalizationScope(&context, language);
        // Looked up through the same scope as the failure text, so the check keeps working when
        // the page is renamed in a language.
        const QString page = localizedText(&context, QStringLiteral("profiles"));
        // The other languages quote a page's name.
        const QString named = language == AppLanguage::english ? page : QStringLiteral("“") + page + QStringLiteral("”");
        // The empty optional stands for a failure with no stage, which has a text of its own and
        // so needs the same check.
        for (const std::optional<Stage> stage : {std::optional<Stage>(Stage::validateProfile),
                                                 std::optional<Stage>(Stage::startTunnel),
                                                 std::optional<Stage>(Stage::verifyControlPlane),
                                                 std::optional<Stage>(Stage::registerProject), std::optional<Stage>()}) {
            for (const FailureCause cause : {FailureCause::unspecified, FailureCause::mcpServerNotReady}) {
                const ProvisionFailureText text = provisionFailureText(&context, stage, cause);
                // The match is case-sensitive. In English the bare page name is searched for, so
                // it is refused anywhere in the text, even inside a longer word.
                EXPECT_FALSE(text.nextStep.contains(named))
                    << AppLanguageInfo::code(language).toStdString() << ": " << text.nextStep.toStdString();
            }
        }
    }
}

// The project folder has a .serena folder of its own: the way on names
// Serena's log folder by its path, never as a folder "of your home folder".
TEST(ProvisionFailureTextTest, TheWayOnNamesSerenasLogFolderByItsPath) {
    const struct {
        AppLanguage language;
        QString homeFolder; // how the texts named the home folder
    } languages[] = {
        {AppLanguage::english, QStringLiteral("home folder")},
        {AppLanguage::thai, QStringLiteral("โฟลเดอร์หลัก")},
        {AppLanguage::chinese, QStringLiteral("主文件夹")},
    };
    const struct {
        const char *name;
        std::optional<Stage> stage;
        FailureCause cause;
    } texts[] = {
        {"the MCP server not answering", Stage::verifyControlPlane, FailureCause::mcpServerNotReady},
        {"the tunnel not starting", Stage::startTunnel, FailureCause::unspecified},
        {"no failed stage", std::nullopt, FailureCause::unspecified},
    };
    for (const auto &l : languages) {
        QWidget context;
        setLocalizationScope(&context, l.language);
        for (const auto &t : texts) {
            SCOPED_TRACE(AppLanguageInfo::code(l.language).toStdString() + ": " + t.name);
            const QString next = provisionFailureText(&context, t.stage, t.cause).nextStep;
            // The leading blank is part of the match: the path has to stand apart from the word
            // before it in Chinese too, where sentences otherwise run on without blanks.
            EXPECT_TRUE(next.contains(QStringLiteral(" ~/.serena/logs"))) << next.toStdString();
            EXPECT_FALSE(next.contains(l.homeFolder)) << next.toStdString();
        }
    }
}

// Asks for the same stage and cause in two languages and expects different words. A text that fell
// back to English would be equal to its base and fail. Six stages and five causes give 30 pairs
// for each of the two languages.
TEST(ProvisionFailureTextTest, EveryLanguageHasItsOwnWords) {
    for (const AppLanguage language : {AppLanguage::thai, AppLanguage::chinese}) {
        QWidget english;
        setLocalizationScope(&english, AppLanguage::english);
        // A second widget with its own scope lets both languages be asked for side by side. This
        // relies on the scope belonging to the widget and not to the whole process.
        QWidget other;
        setLocalizationScope(&other, language);
        for (const Stage stage : {Stage::prepareSerena, Stage::initializeProfile, Stage::validateProfile,
                                  Stage::startTunnel, Stage::verifyControlPlane, Stage::registerProject}) {
            for (const FailureCause cause : {FailureCause::unspecified, FailureCause::serenaUnusable,
                                             FailureCause::noProjectLanguage, FailureCause::noSourceFiles,
                                             FailureCause::mcpServerNotReady}) {
                const ProvisionFailureText shown = provisionFailureText(&other, stage, cause);
                const ProvisionFailureText base = provisionFailureText(&english, stage, cause);
                // Needed beside the comparisons below, since an empty text would also differ from
                // the English one and pass.
                EXPECT_FALSE(shown.happened.isEmpty());
                EXPECT_NE(shown.happened, base.happened);
                EXPECT_NE(shown.nextStep, base.nextStep);
                // Chinese runs on after its full stop; Thai sentences stand
                // a blank apart.
                EXPECT_EQ(shown.sentence(), language == AppLanguage::chinese
                                                ? shown.happened + shown.nextStep
                                                : shown.happened + QStringLiteral(" ") + shown.nextStep);
            }
        }
    }
}

} // namespace
} // namespace vendrel
