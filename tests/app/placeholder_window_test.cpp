#include "app/placeholder_window.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

using namespace vendrel;

TEST(PlaceholderWindowTest, ComesUpWithTitleAndSizes) {
    PlaceholderWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), "Vendrel");
    EXPECT_EQ(window.size(), QSize(1320, 820));
    EXPECT_EQ(window.minimumSize(), QSize(900, 620));
}

TEST(PlaceholderWindowTest, BackgroundArgumentIgnoresCase) {
    EXPECT_TRUE(startsInBackground({"--BackGround"}));
    EXPECT_TRUE(startsInBackground({"x", "--background"}));
    // The whole argument must match: a trailing "=1" or missing dashes is refused.
    EXPECT_FALSE(startsInBackground({"--background=1", "background"}));
    EXPECT_FALSE(startsInBackground({}));
}
