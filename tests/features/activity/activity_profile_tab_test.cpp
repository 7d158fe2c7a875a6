#include "features/activity/activity_profile_tab.h"

#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "support/app_controller_fixture.h"
#include "widgets/elided_label.h"

#include <QTest>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

// The widest status a tab shows while its console catches up: an AI active
// profile with thousands of lines queued. Each language's line fits the
// widest tab whole, as English does.
TEST(ActivityProfileTabTest, TheCatchingUpStatusFitsTheTabInEveryLanguage) {
    setMotionEnabled(false);
    TunnelProfileData data = test::makeProfile(QStringLiteral("alpha-mcp")).data();
    data.isAiConnected = true;
    data.isAiActive = true;
    const TunnelProfile profile(data);
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::thai, AppLanguage::chinese}) {
        SCOPED_TRACE(AppLanguageInfo::code(language).toStdString());
        QWidget page;
        setLocalizationScope(&page, language);
        auto *tab = new ActivityProfileTab(Clock::system(), {}, &page);
        tab->setProfile(profile);
        tab->setSelected(true);
        tab->setStreamState({true, true, 12000});
        page.resize(ActivityProfileTab::kMaximumWidth, 120);
        tab->setFixedWidth(ActivityProfileTab::kMaximumWidth);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        ElidedLabel *status = nullptr;
        for (ElidedLabel *label : tab->findChildren<ElidedLabel *>()) {
            if (label->text() == tab->statusText()) {
                status = label;
            }
        }
        ASSERT_NE(status, nullptr);
        EXPECT_TRUE(tab->statusText().contains(QStringLiteral("12k"))) << tab->statusText().toStdString();
        EXPECT_FALSE(status->isElided()) << tab->statusText().toStdString() << " in " << status->width() << " px";
    }
}

} // namespace
} // namespace vendrel
