/*
 * Shows messages of different lengths in a real window and checks that each toast fits its text
 * and stays inside the window.
 */
#include "widgets/toast.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace vendrel;

namespace {

TEST(ToastTest, TheMessageIsShownWholeOnOneLineOrWrapped) {
    QWidget window;
    window.resize(900, 620);
    window.show();
    // Sizes are reliable only once the window is on screen and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const struct {
        const char *label;
        QString text;
        bool wraps;
    } cases[] = {
        {"short", QStringLiteral("Profile YAML cannot be empty."), false},
        {"long", QStringLiteral("Serena project folder does not exist: /home/someone/projects/a-rather-long-folder-name/"
                                "with/many/levels/below/it/so/that/it/wraps"),
         true},
        {"Thai", QStringLiteral("บันทึกโปรไฟล์ไม่ได้ เพราะไฟล์ YAML ว่างเปล่า กรุณาใส่การตั้งค่าของ tunnel-client แล้วลองอีกครั้ง "
                                "หรือเปิดไฟล์ในโปรแกรมแก้ไขภายนอกเพื่อตรวจสอบเนื้อหาของไฟล์"),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Toast *toast = Toast::show(&window, c.text);
        QCoreApplication::processEvents();
        auto *label = toast->findChild<QLabel *>();
        ASSERT_NE(label, nullptr);
        // heightForWidth is the height the wrapped text needs at the label's present width; a
        // smaller label would hide its last line.
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "no line is cut off";
        const int line = QFontMetrics(label->font()).lineSpacing();
        // A height of two line spacings or more counts as wrapped, so the short message must stay
        // below that and the long ones must reach it.
        EXPECT_EQ(label->height() >= 2 * line, c.wraps);
        EXPECT_TRUE(window.rect().contains(toast->geometry()));
    }
}

} // namespace
