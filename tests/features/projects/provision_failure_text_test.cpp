#include "features/projects/provision_failure_text.h"

#include "ui_foundation/localized_text.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using Stage = ProvisionStage;

TEST(ProvisionFailureTextTest, SaysWhatHappenedAndWhatToDoWithoutTheRawReport) {
    QWidget context;
    setLocalizationScope(&context, AppLanguage::english);
    const struct {
        const char *name;
        std::optional<Stage> stage;
        QString report;
        QString happened;
        bool serena;
    } cases[] = {
        {"a tunnel that never got ready", Stage::startTunnel,
         QStringLiteral("Tunnel not ready: readyz returned 503 mcp startup probe pending"),
         QStringLiteral("The tunnel started but never became ready: the MCP server behind it did not answer in time."),
         false},
        {"a tunnel that did not start", Stage::startTunnel, QStringLiteral("tunnel-client exited (1)"),
         QStringLiteral("Serena or the tunnel could not be started."), false},
        {"Serena's uv environment missing", Stage::prepareSerena,
         QStringLiteral("The Serena uv environment was not found at /home/u/.local/share/uv/tools/serena-agent."),
         QStringLiteral("Serena is not installed where new projects need it."), true},
        {"uv missing, whatever the stage", Stage::registerProject, QStringLiteral("uv executable was not found."),
         QStringLiteral("Serena is not installed where new projects need it."), true},
        {"another Serena preparation failure", Stage::prepareSerena, QStringLiteral("Permission denied"),
         QStringLiteral("The Serena project could not be prepared in this folder."), false},
        {"a refused key", Stage::verifyControlPlane, QStringLiteral("control plane answered 401 Unauthorized"),
         QStringLiteral("The runtime API key was refused."), false},
        {"the control plane unreachable", Stage::verifyControlPlane, QStringLiteral("connection reset"),
         QStringLiteral("The tunnel could not reach OpenAI."), false},
        {"the doctor's complaint", Stage::validateProfile, QStringLiteral("doctor: tunnel_id malformed"),
         QStringLiteral("The new tunnel profile did not pass tunnel-client's checks."), false},
        {"no failed stage", std::nullopt, QStringLiteral("Bad state: something odd"),
         QStringLiteral("The new project could not be set up."), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProvisionFailureText text = provisionFailureText(&context, c.stage, c.report);
        EXPECT_EQ(text.happened, c.happened);
        EXPECT_EQ(text.offersSerenaInstall, c.serena);
        EXPECT_FALSE(text.nextStep.trimmed().isEmpty());
        EXPECT_EQ(text.sentence(), text.happened + QStringLiteral(" ") + text.nextStep);
        EXPECT_FALSE(text.sentence().contains(QStringLiteral("readyz")));
        EXPECT_FALSE(text.sentence().contains(c.report));
    }
}

TEST(ProvisionFailureTextTest, EveryLanguageHasItsOwnWords) {
    for (const AppLanguage language : {AppLanguage::thai, AppLanguage::chinese}) {
        QWidget english;
        setLocalizationScope(&english, AppLanguage::english);
        QWidget other;
        setLocalizationScope(&other, language);
        for (const Stage stage : {Stage::prepareSerena, Stage::initializeProfile, Stage::validateProfile,
                                  Stage::startTunnel, Stage::verifyControlPlane, Stage::registerProject}) {
            const ProvisionFailureText shown = provisionFailureText(&other, stage, QStringLiteral("x"));
            const ProvisionFailureText base = provisionFailureText(&english, stage, QStringLiteral("x"));
            EXPECT_FALSE(shown.happened.isEmpty());
            EXPECT_NE(shown.happened, base.happened);
            EXPECT_NE(shown.nextStep, base.nextStep);
        }
    }
}

} // namespace
} // namespace vendrel
