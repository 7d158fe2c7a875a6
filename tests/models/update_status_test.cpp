/*
 * Pins down what the update status model promises its users: the shared initial value is idle and
 * disabled, and a copy changes only what it is given.
 */
#include "models/update_status.h"

#include <gtest/gtest.h>

using namespace vendrel;

TEST(UpdateStatusTest, InitialEnabledAndCopyWith) {
    const UpdateStatus &initial = UpdateStatus::initial();
    EXPECT_EQ(initial.phase(), UpdatePhase::idle);
    EXPECT_EQ(initial.feedUrl(), "");
    EXPECT_EQ(initial.version(), std::nullopt);
    EXPECT_EQ(initial.message(), "");
    EXPECT_FALSE(initial.enabled());

    struct Case {
        const char *feed;
        bool enabled;
    };
    // A feed counts as enabled only when something is left after surrounding whitespace is
    // ignored, so three spaces or a tab and newline are as good as no feed.
    const Case cases[] = {{"", false}, {"   ", false}, {"\t\n", false}, {" https://updates.example/feed ", true}};
    for (const Case &c : cases) {
        EXPECT_EQ(UpdateStatus(UpdatePhase::idle, c.feed, std::nullopt, "").enabled(), c.enabled) << c.feed;
    }

    const UpdateStatus found(UpdatePhase::available, "https://feed", QString("1.2.3"), "Update 1.2.3 is available");
    const UpdateStatus failed = found.copyWith(UpdatePhase::error, "Download failed");
    EXPECT_EQ(failed.phase(), UpdatePhase::error);
    EXPECT_EQ(failed.message(), "Download failed");
    EXPECT_EQ(failed.feedUrl(), "https://feed");
    EXPECT_EQ(failed.version(), QString("1.2.3"));
    // The copy is a separate value: the status it was made from keeps its old phase.
    EXPECT_EQ(found.phase(), UpdatePhase::available);
}
