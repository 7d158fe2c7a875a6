/*
 * Checks that the state of a completed provisioning stage is read from its message text, and that
 * a progress value may be made without a message.
 */
#include "models/provision_progress.h"

#include <gtest/gtest.h>

using namespace vendrel;

// The message must begin with "warning:" in any letter case after optional white space. The colon
// is part of the mark, and the same word later in the text still means passed, as does an empty
// message.
TEST(ProvisionProgressTest, CompletionStateFromTheMessage) {
    struct Case {
        QString message;
        ProvisionStageState expected;
    };
    const Case cases[] = {
        {"WARNING: doctor reported issues", ProvisionStageState::warning},
        {"   warning: lower case", ProvisionStageState::warning},
        {"\n\tWaRnInG:mixed", ProvisionStageState::warning},
        {"WARNING:", ProvisionStageState::warning},
        {"", ProvisionStageState::passed},
        {"Profile validated. WARNING: later", ProvisionStageState::passed},
        {"WARNING without colon", ProvisionStageState::passed},
        {"WARN: short", ProvisionStageState::passed},
        {"Done", ProvisionStageState::passed},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(provisionCompletionState(c.message), c.expected) << c.message.toStdString();
    }
    const ProvisionProgress progress(ProvisionStage::startTunnel, ProvisionStageState::running);
    EXPECT_EQ(progress.message(), "");
    EXPECT_EQ(progress.stage(), ProvisionStage::startTunnel);
}
