/*
 * Checks how a project's language choice is parsed, ordered, edited and handed back, from plain id
 * functions up to widgets. A choice is either a set of ids or std::nullopt, which stands for
 * auto-detect. The picker edits a working copy and keeps ticked languages beside the auto-detect
 * flag, while the field shows the choice as chips, opens the picker in the overlay host and
 * reports an applied result through a callback. The widget tests share a shown English window and
 * pump events after opening or closing a dialog before they look at the outcome.
 */
#include "features/projects/project_language_field.h"

#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "support/test_support.h"
#include "widgets/app_action_button.h"
#include "widgets/overlay_host.h"
#include "widgets/toggle_switch.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

// A set has no order, so comparisons against it check membership alone; tests that care about
// order compare a QStringList instead.
QSet<QString> ids(std::initializer_list<const char *> list) {
    QSet<QString> set;
    for (const char *id : list) {
        set.insert(QString::fromLatin1(id));
    }
    return set;
}

TEST(ProjectLanguagesTest, KnownListOrderAndCustomIds) {
    // Stops here on a wrong count, so front() and back() below do not run on an empty list.
    ASSERT_EQ(projectLanguageOptions().size(), 25);
    EXPECT_EQ(projectLanguageOptions().front().id, QStringLiteral("dart"));
    EXPECT_EQ(projectLanguageOptions().back().id, QStringLiteral("json"));
    // Known ids come first in option order, then unknown ones alphabetically: abc and zig follow
    // python although abc sorts before dart.
    EXPECT_EQ(orderedProjectLanguageIds(ids({"zig", "python", "abc", "dart"})),
              (QStringList{"dart", "python", "abc", "zig"}));
    EXPECT_EQ(knownProjectLanguageIds(ids({"zig", "python", "abc", "dart"})), (QStringList{"dart", "python"}));
    EXPECT_EQ(knownProjectLanguageIds(ids({"zig"})), QStringList{});

    const struct {
        QString typed;
        QStringList kept;
    } cases[] = {
        {QStringLiteral("Rust, zig  c#;x"), {"rust", "zig"}},
        {QStringLiteral("C++"), {"c++"}},
        {QStringLiteral(" ,, \t\n"), {}},
        {QStringLiteral("objective_c,my-lang ZIG zig"), {"objective_c", "my-lang", "zig"}},
        {QStringLiteral("né,ok"), {"ok"}},
    };
    // Commas and whitespace separate ids but a semicolon does not, so "c#;x" is one token and is
    // dropped whole rather than leaving x. Kept ids are lower-cased, stay in typed order and
    // appear once: "ZIG zig" gives a single zig.
    for (const auto &c : cases) {
        EXPECT_EQ(parseCustomLanguageIds(c.typed), c.kept) << c.typed.toStdString();
    }
    EXPECT_EQ(normalizeProjectLanguageId(QStringLiteral("  PyThon ")), QStringLiteral("python"));
}

class ProjectLanguagePickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setMotionEnabled(false);
        window.resize(900, 800);
        setLocalizationScope(&window, AppLanguage::english);
        window.show();
    }
    // Parent of the widgets under test. They are locals of the test body, so they are destroyed,
    // and leave the parent, before this member goes.
    QWidget window;
};

TEST_F(ProjectLanguagePickerTest, AutoDetectDisablesTheChoicesButKeepsThem) {
    ProjectLanguagePicker picker(std::nullopt, &window);
    EXPECT_TRUE(picker.autoDetect());
    EXPECT_TRUE(picker.autoDetectSwitch()->isChecked());
    EXPECT_FALSE(picker.checkBox(QStringLiteral("rust"))->isEnabled());
    EXPECT_FALSE(picker.customField()->isEnabled());
    EXPECT_FALSE(picker.addButton()->isEnabled());
    // Auto-detect is a complete answer in itself, so Apply needs no ticked language.
    EXPECT_TRUE(picker.applyButton()->isEnabled());

    // Off with nothing chosen: Apply waits for a choice.
    picker.autoDetectSwitch()->click();
    EXPECT_FALSE(picker.autoDetect());
    EXPECT_FALSE(picker.applyButton()->isEnabled());
    EXPECT_TRUE(picker.checkBox(QStringLiteral("rust"))->isEnabled());
    picker.checkBox(QStringLiteral("python"))->click();
    EXPECT_TRUE(picker.applyButton()->isEnabled());
    EXPECT_EQ(picker.selection(), ids({"python"}));

    // Typed ids: a known one ticks its box, others become chips, the field empties.
    QTest::keyClicks(picker.customField(), QStringLiteral("Rust, zig  c#;x"));
    picker.addButton()->click();
    EXPECT_TRUE(picker.checkBox(QStringLiteral("rust"))->isChecked());
    EXPECT_EQ(picker.customChips(), QStringList{QStringLiteral("zig")});
    EXPECT_TRUE(picker.customField()->text().isEmpty());
    QTest::keyClicks(picker.customField(), QStringLiteral("C++"));
    QTest::keyClick(picker.customField(), Qt::Key_Return);
    // Return adds just as the button does. Chips are sorted, not in order of entry: c++ was typed
    // after zig yet stands before it.
    EXPECT_EQ(picker.customChips(), (QStringList{QStringLiteral("c++"), QStringLiteral("zig")}));
    // Ids match literally: "c++" is a custom id and no alias of the listed cpp.
    EXPECT_FALSE(picker.checkBox(QStringLiteral("cpp"))->isChecked());
    EXPECT_EQ(picker.selection(), ids({"python", "rust", "zig", "c++"}));

    // A chip's delete mark, read as what it does, removes it.
    auto *remove = picker.findChild<AppActionButton *>(QStringLiteral("removeLanguage-zig"));
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->accessibleName(), QStringLiteral("Remove zig"));
    remove->click();
    EXPECT_EQ(picker.customChips(), QStringList{QStringLiteral("c++")});

    // Back on: the choice stays beside the flag.
    picker.autoDetectSwitch()->click();
    EXPECT_FALSE(picker.checkBox(QStringLiteral("python"))->isEnabled());
    EXPECT_TRUE(picker.checkBox(QStringLiteral("python"))->isChecked());
    EXPECT_TRUE(picker.result().autoDetect);
    EXPECT_EQ(picker.result().languages, ids({"python", "rust", "c++"}));
}

TEST_F(ProjectLanguagePickerTest, ABoxTicksByItsLabelAndTheBoxesStandInEvenColumns) {
    ProjectLanguagePicker picker(QSet<QString>{QStringLiteral("go")}, &window);
    picker.resize(560, 700);
    picker.show();
    test::pumpEvents();
    QCheckBox *python = picker.checkBox(QStringLiteral("python"));
    // Clicks 4 pixels inside the right edge at mid-height, away from the indicator at the left, so
    // the label's end must toggle the box too.
    QTest::mouseClick(python, Qt::LeftButton, {}, QPoint(python->width() - 4, python->height() / 2));
    EXPECT_TRUE(python->isChecked());
    EXPECT_EQ(picker.selection(), ids({"go", "python"}));
    // The first three options open the three columns; the fourth starts the
    // next row under the first.
    const QList<ProjectLanguageOption> &options = projectLanguageOptions();
    // geometry() is relative to the parent widget, so these comparisons rely on the boxes sharing
    // one parent.
    const auto left = [&](int i) { return picker.checkBox(options[i].id)->geometry().left(); };
    EXPECT_LT(left(0), left(1));
    EXPECT_LT(left(1), left(2));
    EXPECT_EQ(left(3), left(0));
    EXPECT_EQ(left(4), left(1));
}

TEST_F(ProjectLanguagePickerTest, TheFieldShowsChipsAndTakesOnlyAnAppliedResult) {
    // Declared before the field because the callback holds a reference to it and must not outlive
    // it.
    std::vector<ProjectLanguages> received;
    ProjectLanguageField field(ids({"zig", "python", "dart"}), [&](const ProjectLanguages &l) { received.push_back(l); },
                               &window);
    EXPECT_EQ(field.chipLabels(), (QStringList{"Dart / Mivlo", "Python", "zig"}));
    field.setSelection(std::nullopt);
    EXPECT_EQ(field.chipLabels(), QStringList{QStringLiteral("Auto detect")});
    field.setSelection(ids({"rust"}));
    field.show();
    OverlayHost *host = OverlayHost::of(&field);

    // Cancel and dismissal change nothing.
    field.openPicker();
    test::pumpEvents();
    auto *picker = qobject_cast<ProjectLanguagePicker *>(host->topDialog());
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->checkBox(QStringLiteral("rust"))->isChecked());
    picker->cancelButton()->click();
    test::pumpEvents();
    field.openPicker();
    test::pumpEvents();
    ASSERT_TRUE(host->dismissTop());
    test::pumpEvents();
    // Also shows that the two setSelection calls above do not fire the callback; it is for applied
    // results.
    EXPECT_TRUE(received.empty());

    // Apply with auto-detect on after ticking boxes gives none.
    field.openPicker();
    test::pumpEvents();
    picker = qobject_cast<ProjectLanguagePicker *>(host->topDialog());
    ASSERT_NE(picker, nullptr);
    picker->checkBox(QStringLiteral("go"))->click();
    picker->autoDetectSwitch()->click();
    picker->applyButton()->click();
    test::pumpEvents();
    ASSERT_EQ(received.size(), 1u);
    // The picker's own result keeps ticked languages beside the flag, but the field collapses that
    // to nullopt, so rust and go are not reported.
    EXPECT_EQ(received[0], std::nullopt);

    // Apply with a choice gives the set.
    field.openPicker();
    test::pumpEvents();
    picker = qobject_cast<ProjectLanguagePicker *>(host->topDialog());
    picker->checkBox(QStringLiteral("go"))->click();
    picker->applyButton()->click();
    test::pumpEvents();
    ASSERT_EQ(received.size(), 2u);
    // Rust is still here although the last applied result was nullopt: applying does not change
    // the field's own selection, so the picker reopened on rust. An owner that wants the field to
    // follow has to call setSelection.
    EXPECT_EQ(received[1], std::optional<QSet<QString>>(ids({"rust", "go"})));

    // A disabled field does not react.
    field.setEnabled(false);
    field.openPicker();
    test::pumpEvents();
    // A depth of zero also confirms that the earlier dialogs have left the host.
    EXPECT_EQ(host->depth(), 0);
}

} // namespace
} // namespace vendrel
