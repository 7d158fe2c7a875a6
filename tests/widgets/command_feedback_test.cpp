#include "widgets/command_feedback.h"

#include "ui_foundation/localized_text.h"
#include "widgets/toast.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <stdexcept>

namespace vendrel {
namespace {

// A command that fails is told at the bottom of the window: its own text,
// or, for a failure without one, "Unknown error" in the window's language.
TEST(CommandFeedbackTest, AFailureWithoutATextIsToldInTheWindowsLanguage) {
    const struct {
        AppLanguage language;
        bool withText;
        QString shown;
    } cases[] = {
        {AppLanguage::english, false, QStringLiteral("Unknown error")},
        {AppLanguage::thai, false, QStringLiteral("เกิดข้อผิดพลาดที่ไม่ทราบสาเหตุ")},
        {AppLanguage::chinese, false, QStringLiteral("未知错误")},
        {AppLanguage::chinese, true, QStringLiteral("Profile alpha is busy.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        QWidget window;
        window.resize(800, 600);
        setLocalizationScope(&window, c.language);
        const bool withText = c.withText;
        startCommand(&window, [withText]() -> QCoro::Task<void> {
            if (withText) {
                throw std::runtime_error("Bad state: Profile alpha is busy.");
            }
            throw 42;
            co_return;
        });
        QCoreApplication::processEvents();
        Toast *toast = Toast::of(&window);
        ASSERT_NE(toast, nullptr);
        EXPECT_EQ(toast->text(), c.shown);
    }
}

} // namespace
} // namespace vendrel
