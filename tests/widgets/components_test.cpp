/*
 * Builds the shared widgets in small windows of their own and checks their colours, sizes, texts,
 * accessibility, keyboard focus and dialog stack. Tests that look at layout or focus show the
 * window and let events run first, because Qt delivers layout, resize and deletion work through
 * the event loop. Where a colour or a size follows a rule, a table of cases holds the numbers on
 * both sides of each limit. The theme, the motion setting and the tooltip are shared by the whole
 * process, so tests that touch them affect the ones that follow.
 */
#include "ui_foundation/app_theme.h"
#include "ui_foundation/motion.h"
#include "core/errors.h"
#include "support/test_support.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/drop_down_arrow.h"
#include "widgets/elided_label.h"
#include "widgets/empty_panel.h"
#include "widgets/form_field.h"
#include "widgets/material_icons.h"
#include "widgets/metric_card.h"
#include "widgets/metric_grid_layout.h"
#include "widgets/overlay_host.h"
#include "widgets/focus_ring.h"
#include "widgets/responsive_switch.h"
#include "widgets/scrolling_page.h"
#include "widgets/safe_text.h"
#include "widgets/section_header.h"
#include "widgets/status_badge.h"
#include "widgets/toast.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>

#include <qcoro/qcorotimer.h>

namespace vendrel {
namespace {

class Components : public ::testing::Test {
protected:
    // The tests read geometry, focus and visibility right after an event pass and don't wait for a
    // transition, so motion is turned off before each one.
    void SetUp() override { setMotionEnabled(false); }
    void TearDown() override {
        // The tooltip belongs to the application and not to a window, so one left open could still
        // count as visible in the next test.
        QToolTip::hideText();
    }
};

TEST_F(Components, BadgeColourRules) {
    for (const AppTheme *theme : {&AppTheme::light(), &AppTheme::dark()}) {
        const QColor red(0xB3261E);
        // With a tint the colour itself becomes the foreground, and thinner shades of it make the
        // background and border. The positive flag then changes only the strength: the background
        // has an alpha of 0.18 with it and 0.12 without.
        const StatusBadge::Colors tintedPositive = StatusBadge::colors(*theme, true, red);
        EXPECT_EQ(tintedPositive.foreground, red);
        // rgb() leaves the alpha out, so this compares the hue alone. The alpha is checked by
        // itself with a tolerance, since a colour channel can't hold 0.18 exactly.
        EXPECT_EQ(tintedPositive.background.rgb(), red.rgb());
        EXPECT_NEAR(tintedPositive.background.alphaF(), 0.18, 0.01);
        ASSERT_TRUE(tintedPositive.border.has_value());
        EXPECT_NEAR(tintedPositive.border->alphaF(), 0.42, 0.01);
        const StatusBadge::Colors tinted = StatusBadge::colors(*theme, false, red);
        EXPECT_NEAR(tinted.background.alphaF(), 0.12, 0.01);
        ASSERT_TRUE(tinted.border.has_value());

        // Without a tint the theme's own container colours are used and there is no border. The
        // flag now chooses between two different pairs of colours.
        const StatusBadge::Colors positive = StatusBadge::colors(*theme, true, std::nullopt);
        EXPECT_EQ(positive.foreground, theme->onTertiaryContainer);
        EXPECT_EQ(positive.background, theme->tertiaryContainer);
        EXPECT_FALSE(positive.border.has_value());
        const StatusBadge::Colors neutral = StatusBadge::colors(*theme, false, std::nullopt);
        EXPECT_EQ(neutral.foreground, theme->onSurfaceVariant);
        EXPECT_EQ(neutral.background, theme->surfaceContainerHighest);
        EXPECT_FALSE(neutral.border.has_value());
    }
}

TEST_F(Components, ButtonsShowTheirTooltipEnabledOrNotAndEscapeIt) {
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    const QString markup = QStringLiteral("<img src=file:///etc/passwd> needs a project");
    // An empty action disables the button. Its tooltip has to work all the same, since it tells
    // why the button can't be pressed.
    auto *disabled = new AppActionButton(QStringLiteral("Start"), icons::play, {}, true, false, false, markup);
    auto *enabled = new AppActionButton(QStringLiteral("Stop"), icons::stop, [] {}, false, false, false,
                                        QStringLiteral("Stops it"));
    layout->addWidget(disabled);
    layout->addWidget(enabled);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_FALSE(disabled->isEnabled());
    EXPECT_TRUE(enabled->isEnabled());

    for (AppActionButton *button : {disabled, enabled}) {
        QToolTip::hideText();
        const QPoint at = button->rect().center();
        // The help event is what Qt sends after the pointer has rested on a widget. Sending it
        // directly avoids the wait, and it needs both the local and the global position.
        QHelpEvent help(QEvent::ToolTip, at, button->mapToGlobal(at));
        QApplication::sendEvent(button, &help);
        EXPECT_TRUE(QToolTip::isVisible()) << button->text().toStdString();
    }
    // The tooltip text is escaped markup: shown as the characters typed.
    EXPECT_FALSE(disabled->toolTip().contains(QStringLiteral("<img")));
    // A text document reads the tooltip as rich text, as the tooltip window does, so its plain
    // text is what the user sees. No-break spaces and line breaks are turned back into spaces,
    // since they may have been put in for wrapping.
    QTextDocument shown;
    shown.setHtml(disabled->toolTip());
    EXPECT_EQ(shown.toPlainText().replace(QChar::Nbsp, QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' ')),
              markup);
    // Empty text has to stay empty and not become empty markup, because Qt shows no tooltip for an
    // empty string.
    EXPECT_EQ(plainToolTip(QString()), QString());
}

TEST_F(Components, ButtonVariantsActionsAndExternalIcon) {
    int pressed = 0;
    // The last argument marks the button as external, and the globe then takes the place of the
    // key icon passed in.
    AppActionButton external(QStringLiteral("Open"), icons::key, [&] { ++pressed; }, false, true);
    EXPECT_EQ(external.displayedIcon(), icons::globe);
    QTest::mouseClick(&external, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    // Enabled follows the action: taking the action away disables the button without a separate
    // call.
    external.setAction({});
    EXPECT_FALSE(external.isEnabled());

    const AppTheme &t = AppTheme::light();
    using V = AppActionButton::Variant;
    // The last two arguments are destructive and enabled. Destructive swaps the primary colour for
    // the error colour: a filled button uses it as its background, an outlined one for its text
    // and border.
    EXPECT_EQ(AppActionButton::colors(t, V::filled, false, true).background, t.primary);
    EXPECT_EQ(AppActionButton::colors(t, V::filled, true, true).background, t.error);
    EXPECT_EQ(AppActionButton::colors(t, V::filled, true, true).foreground, t.onError);
    const auto outlinedDestructive = AppActionButton::colors(t, V::outlined, true, true);
    EXPECT_EQ(outlinedDestructive.foreground, t.error);
    ASSERT_TRUE(outlinedDestructive.border.has_value());
    EXPECT_EQ(*outlinedDestructive.border, t.error);
    EXPECT_EQ(AppActionButton::colors(t, V::tonal, false, true).background, t.secondaryContainer);
    // Disabled keeps the variant and fades the text to an alpha of 0.38.
    EXPECT_NEAR(AppActionButton::colors(t, V::filled, false, false).foreground.alphaF(), 0.38, 0.01);
}

// What a screen reader reads for a widget, as the platform bridge asks it.
QString accessibleName(QWidget *widget) {
    // Qt may have no interface for a widget, and the empty name returned then makes the comparison
    // fail instead of crashing. The interface stays owned by Qt and must not be deleted here.
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face != nullptr ? face->text(QAccessible::Name) : QString();
}

TEST_F(Components, ButtonsAndPaintedLabelsAreReadByWhatTheyShowNow) {
    QWidget host;
    // This button has both a label and a tooltip, and the label is the name that is read. The icon
    // button below has no label, so its tooltip text serves, with "<b>" as typed and not in the
    // escaped form used for display.
    auto *labelled = new AppActionButton(QStringLiteral("Validate & Connect"), icons::checkCircle, [] {}, true,
                                         false, false, QStringLiteral("Checks the profile first"), &host);
    auto *iconOnly = new AppActionButton(AppActionButton::Variant::icon, QString(), icons::folderOpen, [] {}, &host);
    iconOnly->setPlainToolTip(QStringLiteral("Project folder <b>"));
    auto *named = new AppActionButton(AppActionButton::Variant::icon, QStringLiteral("Clear"), icons::sweep, [] {},
                                      &host);
    auto *painted = new ElidedLabel(QStringLiteral("Running - Tunnel PID 12"), TextStyle::body,
                                    theme_color::text(), &host);
    // The names come in the order in which the widgets were made. The same check runs before and
    // after the changes, so a name stored at construction would fail the second time.
    const auto expect = [&](const QStringList &names) {
        EXPECT_EQ(accessibleName(labelled), names[0]);
        EXPECT_EQ(accessibleName(iconOnly), names[1]);
        EXPECT_EQ(accessibleName(named), names[2]);
        EXPECT_EQ(accessibleName(painted), names[3]);
    };
    expect({QStringLiteral("Validate & Connect"), QStringLiteral("Project folder <b>"), QStringLiteral("Clear"),
            QStringLiteral("Running - Tunnel PID 12")});

    // Texts that change after construction are read as they are now.
    labelled->setText(QStringLiteral("Done"));
    labelled->setPlainToolTip(QString());
    iconOnly->setPlainToolTip(QStringLiteral("Choose another folder"));
    named->setText(QStringLiteral("Clear view"));
    painted->setText(QStringLiteral("Stopped by user"));
    expect({QStringLiteral("Done"), QStringLiteral("Choose another folder"), QStringLiteral("Clear view"),
            QStringLiteral("Stopped by user")});
}

TEST_F(Components, AButtonPressedThroughAssistiveTechnologyActsOnlyWhenEnabled) {
    QWidget host;
    int pressed = 0;
    auto *button = new AppActionButton(QStringLiteral("Save"), icons::add, [&pressed] { ++pressed; }, true, false,
                                       false, std::nullopt, &host);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::Button);
    QAccessibleActionInterface *actions = face->actionInterface();
    ASSERT_NE(actions, nullptr);
    for (const bool enabled : {true, false}) {
        // Switching the action, and with it the enabled state, on one button shows that the
        // accessible interface follows it and needn't be fetched again.
        button->setAction(enabled ? std::function<void()>([&pressed] { ++pressed; }) : std::function<void()>());
        pressed = 0;
        EXPECT_EQ(actions->actionNames().contains(QAccessibleActionInterface::pressAction()), enabled);
        // Called on the disabled button as well, although it doesn't offer the action, because an
        // assistive tool may still ask for it.
        actions->doAction(QAccessibleActionInterface::pressAction());
        // Qt performs such a press as an animated click, so the action may run a little later. The
        // enabled case waits up to 5 seconds for it, and the disabled case watches 400 ms to see
        // that nothing comes.
        EXPECT_EQ(QTest::qWaitFor([&] { return pressed > 0; }, enabled ? 5000 : 400), enabled);
        EXPECT_EQ(pressed, enabled ? 1 : 0);
        EXPECT_EQ(face->state().disabled, !enabled);
    }
}

TEST_F(Components, EmptyPanelTakesTheWidthItIsGivenUpToItsMaximum) {
    const QString detail = QStringLiteral("Create a new MCP project or import an existing project folder.");
    for (const int width : {1000, 420}) {
        SCOPED_TRACE(width);
        EmptyPanel panel(icons::folderCopy, QStringLiteral("No managed projects yet"), detail);
        panel.resize(width, 400);
        panel.show();
        QApplication::processEvents();
        QLabel *text = nullptr;
        // The panel holds several labels, so the right one is found by its text. Its parent is the
        // column whose width is limited.
        for (QLabel *label : panel.findChildren<QLabel *>()) {
            if (label->text() == detail) {
                text = label;
            }
        }
        ASSERT_NE(text, nullptr);
        QWidget *column = text->parentWidget();
        // Below the maximum the column fills the panel, and above it the column stops growing.
        EXPECT_EQ(column->width(), std::min(width, EmptyPanel::kMaximumWidth));
        // Centred in the panel.
        EXPECT_NEAR(column->geometry().center().x(), panel.rect().center().x(), 1);
        // A detail that fits the column stays on one line.
        if (width == 1000) {
            // Two pixels of slack over the height of one text line, well short of a second line.
            EXPECT_LE(text->height(), QFontMetrics(text->font()).height() + 2);
        }
    }
}

TEST_F(Components, TrailingWidgetsAndDropDownArrowsSitOnTheirEditor) {
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *field = new FormField(QStringLiteral("Project path"), QStringLiteral("Choose an existing folder."));
    auto *browse = new AppActionButton(AppActionButton::Variant::icon, QString(), icons::folderOpen, [] {});
    field->addTrailing(browse);
    auto *box = new QComboBox();
    box->addItems({QStringLiteral("Production (OpenAI)"), QStringLiteral("Team (Claude)")});
    addDropDownArrow(box);
    // The second call must find the first arrow and add nothing. The search by object name below
    // expects exactly one.
    addDropDownArrow(box); // once is enough
    column->addWidget(field);
    column->addWidget(new FormField(QStringLiteral("Runtime API Key"), QString(), box));
    window.resize(520, 240);
    window.show();
    QApplication::processEvents();

    EXPECT_EQ(browse->parentWidget(), field);
    // The button is centred on the editor and not on the whole field, which also holds the label
    // and the help text.
    EXPECT_NEAR(browse->geometry().center().y(), field->editor()->geometry().center().y(), 1);
    EXPECT_GT(browse->geometry().left(), field->editor()->geometry().right());

    const QList<QWidget *> arrows = box->findChildren<QWidget *>(QStringLiteral("dropDownArrow"));
    ASSERT_EQ(arrows.size(), 1);
    for (const int width : {480, 300}) {
        // The arrow was placed for another width, so it has to move when the box is resized. At
        // both widths it must lie inside the box and within 40 pixels of its right edge.
        box->resize(width, box->height());
        QApplication::processEvents();
        const QRect arrow = arrows.front()->geometry();
        EXPECT_TRUE(box->rect().contains(arrow)) << width;
        EXPECT_GT(arrow.left(), box->width() - 40) << width;
    }
    // The arrow lies on top of the box, so mouse events have to pass through it or a click on it
    // wouldn't open the list.
    EXPECT_TRUE(arrows.front()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(Components, AButtonWithoutALabelIsRound) {
    AppActionButton filled(AppActionButton::Variant::filled, QString(), icons::newReleases, [] {});
    // Equal width and height in the size hint are what make the button round. With a label the
    // hint must be wider than it is high.
    EXPECT_EQ(filled.sizeHint().width(), filled.sizeHint().height());
    AppActionButton labelled(AppActionButton::Variant::filled, QStringLiteral("Update 0.2.0"), icons::newReleases, [] {});
    EXPECT_GT(labelled.sizeHint().width(), labelled.sizeHint().height());
}

TEST_F(Components, OutsideTextStaysPlain) {
    const QString markup = QStringLiteral("<b>bold</b><img src=file:///tmp/x.png>");
    EmptyPanel panel(icons::hub, markup, markup);
    // A QLabel guesses the format by default and would take this text for rich text, loading the
    // image it names. Setting the plain format turns the guess off for both labels.
    EXPECT_EQ(panel.titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(panel.detailLabel()->textFormat(), Qt::PlainText);
    SectionHeader header(markup, markup);
    EXPECT_EQ(header.titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(header.subtitleLabel()->textFormat(), Qt::PlainText);
}

TEST_F(Components, HeaderWithoutActionsHasNoActionArea) {
    SectionHeader bare(QStringLiteral("Projects"), QStringLiteral("All"));
    // Null and not an empty widget, so code that uses the action area has to check it first.
    EXPECT_EQ(bare.actionArea(), nullptr);
    SectionHeader withActions(QStringLiteral("Projects"), QStringLiteral("All"),
                              {new AppActionButton(QStringLiteral("New"), icons::add, [] {}, true)});
    ASSERT_NE(withActions.actionArea(), nullptr);
}

TEST_F(Components, MetricCardStaysWithinItsWidthsAndElidesTheValue) {
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *card = new MetricCard(icons::dataUsage, QStringLiteral("Total est. tokens"),
                                QStringLiteral("≈123456789012345678901234567890.000T"), QStringLiteral("caption"));
    layout->addWidget(card);
    window.resize(900, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_LE(card->width(), MetricCard::kMaximumWidth);
    EXPECT_GE(card->width(), MetricCard::kMinimumWidth);
    EXPECT_TRUE(card->valueView()->isElided());
    EXPECT_TRUE(card->valueView()->displayedText().endsWith(QChar(0x2026)));
    // Cutting the value must not squeeze its line: it keeps the height it asks for.
    EXPECT_EQ(card->valueView()->height(), card->valueView()->sizeHint().height());
}

TEST_F(Components, MetricCardValueShrinksBeforeItIsCutAndACutCardShowsEverythingInItsTooltip) {
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignLeft);
    auto *card = new MetricCard(icons::dataUsage, QStringLiteral("Est. tokens"), QStringLiteral("\u2248999.999M"),
                                QStringLiteral("MCP payload · persisted for this installation"));
    // At the minimum width the value doesn't fit in its normal size, which makes the card try the
    // smaller ones before it cuts.
    card->setFixedWidth(MetricCard::kMinimumWidth);
    layout->addWidget(card);
    window.resize(400, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The longest usual value fits the narrowest card in a smaller size,
    // without an ellipsis, and keeps the line's height.
    ElidedLabel *value = card->valueView();
    EXPECT_FALSE(value->isElided());
    // The size in use lies below the normal one and not below the last entry of the shrink list,
    // the smallest allowed. The weight doesn't change with it.
    EXPECT_LT(value->displayedFont().pixelSize(), AppTheme::font(TextStyle::metric).pixelSize());
    EXPECT_GE(value->displayedFont().pixelSize(), MetricCard::kValueShrinkSizes.last());
    EXPECT_TRUE(value->displayedFont().bold());
    EXPECT_EQ(value->height(), value->sizeHint().height());
    // The caption wraps instead of being cut: the card grows by its lines
    // and shows it whole.
    EXPECT_TRUE(card->captionView()->wordWrap());
    EXPECT_EQ(card->captionView()->text(), QStringLiteral("MCP payload · persisted for this installation"));
    // Two line spacings or more mean that the caption did wrap. It isn't cut, so it doesn't make
    // the card count as cut.
    EXPECT_GE(card->captionView()->height(), 2 * card->captionView()->fontMetrics().lineSpacing());
    EXPECT_FALSE(card->isCut());

    // A label too long for the card is cut, and the tooltip holds the three
    // lines whole.
    card->labelView()->setText(QStringLiteral("Estimated tokens of every tunnel profile on this computer"));
    // One pixel more makes this a real resize. Setting the width that the card already has would
    // send no resize event.
    card->setFixedWidth(MetricCard::kMinimumWidth + 1);
    test::pumpEvents();
    EXPECT_TRUE(card->isCut());
    EXPECT_TRUE(card->toolTip().contains(QStringLiteral("MCP payload · persisted for this installation")));
    EXPECT_TRUE(card->toolTip().contains(QStringLiteral("\u2248999.999M")));
    // The long label has to go before the card is widened, since the last checks expect that
    // nothing is cut.
    card->labelView()->setText(QStringLiteral("Est. tokens"));

    // Wide enough for everything: the full size and no tooltip.
    card->captionView()->setText(QStringLiteral("MCP payload"));
    card->setFixedWidth(MetricCard::kMaximumWidth);
    test::pumpEvents();
    // The shrunk size isn't kept: with more room the value returns to the normal size, and the
    // tooltip that stood in for the cut text is emptied.
    EXPECT_EQ(value->displayedFont().pixelSize(), AppTheme::font(TextStyle::metric).pixelSize());
    EXPECT_FALSE(card->isCut());
    EXPECT_TRUE(card->toolTip().isEmpty());
}

TEST_F(Components, AWrappingLabelBreaksWhereItMustAndCutsOnlyItsLastLine) {
    // Without a space in it, this word can't be wrapped between words and has to break inside.
    const QString token = QStringLiteral("tunnel_6790a9cd2ef08191bd7f6e3b4c2c9a17f00dbabe");
    const QString sentence = QStringLiteral("Adopted existing Serena PID 41234 and tunnel-client PID 41240");
    QString endless;
    for (int i = 0; i < 10; ++i) {
        endless += sentence + QStringLiteral(". ");
    }
    const struct {
        const char *what;
        QString text;
        int maxLines;
        int width;
        // The exact number of lines depends on the fonts of the machine, so rows with -1 only ask
        // for more than one and no more than the maximum.
        int lines;   // -1: more than one
        bool elided;
    } cases[] = {
        {"fits on one line", QStringLiteral("Stopped"), 3, 200, 1, false},
        {"a sentence wraps at its spaces", sentence, 3, 200, -1, false},
        {"a word longer than the line breaks inside it", token, 3, 120, -1, false},
        {"more than the lines allow", endless, 3, 200, 3, true},
        {"one line is cut as before", sentence, 1, 120, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ElidedLabel label(c.text, TextStyle::bodySmall);
        label.setMaximumLines(c.maxLines);
        // The label gets the height that it asks for at this width, so a cut comes from the limit
        // on lines and not from a lack of height.
        label.resize(c.width, label.heightForWidth(c.width));
        const QStringList lines = label.lines(c.width);
        if (c.lines < 0) {
            EXPECT_GT(lines.size(), 1);
            EXPECT_LE(lines.size(), c.maxLines);
        } else {
            EXPECT_EQ(lines.size(), c.lines);
        }
        EXPECT_EQ(label.isElided(), c.elided);
        for (const QString &line : lines) {
            // Measured with the label's own font. It holds for the cut line too, so the ellipsis
            // has to fit within the width.
            EXPECT_LE(label.fontMetrics().horizontalAdvance(line), c.width) << line.toStdString();
        }
        if (c.elided) {
            EXPECT_TRUE(lines.last().endsWith(QChar(0x2026)));
        } else {
            // Nothing is lost: the lines hold the whole text.
            EXPECT_EQ(lines.join(QString()).remove(QLatin1Char(' ')), QString(c.text).remove(QLatin1Char(' ')));
        }
        // A label limited to one line keeps one height at any width, so it doesn't ask the layout
        // to compute a height for each width.
        EXPECT_EQ(label.hasHeightForWidth(), c.maxLines > 1);
        const QFontMetrics metrics(AppTheme::font(TextStyle::bodySmall));
        // The last line adds its height without the space below it: three lines take two line
        // spacings and one font height.
        EXPECT_EQ(label.heightForWidth(c.width),
                  static_cast<int>(lines.size() - 1) * metrics.lineSpacing() + metrics.height());
    }
}

TEST_F(Components, AnElidedLabelMeasuresItsTextOnlyWhenTheTextTheFontOrTheWidthChanges) {
    const QString sentence = QStringLiteral("Adopted existing Serena PID 41234 and tunnel-client PID 41240");
    const struct {
        const char *what;
        int maxLines;
        QList<int> shrinkSizes;
    } cases[] = {
        {"one line, cut", 1, {}},
        {"one line, a smaller font tried first", 1, {11, 10}},
        {"wrapped to three lines", 3, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *label = new ElidedLabel(sentence, TextStyle::bodySmall);
        label->setMaximumLines(c.maxLines);
        label->setShrinkSizes(c.shrinkSizes);
        layout->addWidget(label);
        layout->addStretch(1);
        window.resize(160, 200);
        // The label is measured while it is shown and laid out. The counter is read after that, so
        // the first measurements don't count against it.
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const QString shown = label->displayedText();
        const QSize hint = label->sizeHint();
        // Many paints and layout passes at one width measure nothing more.
        const int settled = label->measurements();
        for (int i = 0; i < 50; ++i) {
            label->repaint();
            // The hint has to stay the same as well: one that changed between passes would make
            // the layout move by itself.
            EXPECT_EQ(label->sizeHint(), hint);
            label->minimumSizeHint();
            label->heightForWidth(label->width());
            label->isElided();
            // Invalidating makes the layout drop what it stored and ask the label for its sizes
            // again, so each round is a full layout pass.
            window.layout()->invalidate();
            window.layout()->activate();
        }
        EXPECT_EQ(label->measurements(), settled);
        EXPECT_EQ(label->displayedText(), shown);
        // A new text, font or width is measured afresh, and shows what a
        // label made with it shows.
        QString text = sentence;
        bool bold = false;
        // The three changes run in this order on one label and add up: by the last step it has the
        // new text and is bold. The variables text and bold follow along, so that the label built
        // for comparison gets the same settings.
        for (const std::function<void()> &change : std::initializer_list<std::function<void()>>{
                 [&] { label->setText(text = QStringLiteral("Stopped by the user")); },
                 [&] {
                     label->setWeight(QFont::Bold);
                     bold = true;
                 },
                 [&] { window.resize(300, 200); }}) {
            const int before = label->measurements();
            change();
            test::pumpEvents();
            // repaint() draws at once where update() would wait for the event loop, so any
            // measuring that the change calls for is done before the counter is read.
            label->repaint();
            const int measured = label->measurements();
            // How many measurements a change needs is left open. What matters is that there is at
            // least one, and that further paints add none.
            EXPECT_GT(measured, before);
            for (int i = 0; i < 20; ++i) {
                label->repaint();
                label->sizeHint();
            }
            EXPECT_EQ(label->measurements(), measured);
            // A label made anew has nothing stored, so it shows the right result for the present
            // text, font and width. A stale value in the old label would differ from it.
            ElidedLabel fresh(text, TextStyle::bodySmall);
            fresh.setMaximumLines(c.maxLines);
            fresh.setShrinkSizes(c.shrinkSizes);
            if (bold) {
                fresh.setWeight(QFont::Bold);
            }
            // The comparison holds only at the same size, since the width decides how much of the
            // text is shown.
            fresh.resize(label->size());
            EXPECT_EQ(label->displayedText(), fresh.displayedText());
            EXPECT_EQ(label->sizeHint(), fresh.sizeHint());
        }
    }
}

TEST_F(Components, MetricGridKeepsRowsFullAndCardsWithinTheirWidths) {
    QWidget grid;
    auto *layout = new MetricGridLayout(&grid, MetricCard::kMinimumWidth, MetricCard::kMaximumWidth, 14);
    QList<MetricCard *> cards;
    // Six can be shared out evenly over 1, 2, 3 or 6 columns, so these are the counts that leave
    // no gap in the last row.
    for (int i = 0; i < 6; ++i) {
        cards.append(new MetricCard(icons::hub, QStringLiteral("Label"), QString::number(i), QStringLiteral("caption")));
        layout->addWidget(cards.last());
    }
    // Six cards of 185 px with 14 px between them need 1180 px in one row.
    const struct {
        int width;
        int columns;
        int cardWidth;
    } cases[] = {
        {1700, 6, 260}, {1600, 6, 255}, {1180, 6, 185}, {1179, 3, 260}, {700, 3, 224},
        {583, 3, 185},  {582, 2, 260},  {384, 2, 185},  {383, 1, 260},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(layout->columnsFor(c.width), c.columns);
        const int height = layout->heightForWidth(c.width);
        grid.resize(c.width, height);
        // The grid isn't shown, so the geometry is applied by hand and the cards can be read at
        // once.
        layout->setGeometry(QRect(0, 0, c.width, height));
        const int rows = 6 / c.columns;
        for (int i = 0; i < cards.size(); ++i) {
            const QRect box = cards[i]->geometry();
            EXPECT_EQ(box.width(), c.cardWidth) << i;
            // Cards start at the left edge and keep a gap of 14 even where the cap leaves room
            // over: the rest stays free at the right and isn't shared between them.
            EXPECT_EQ(box.left(), (i % c.columns) * (c.cardWidth + 14)) << i;
            EXPECT_EQ(box.top(), (i / c.columns) * (cards[0]->height() + 14)) << i;
        }
        // The height has to fit the rows with gaps only between them, so two rows add 14 once and
        // a single row adds nothing.
        EXPECT_EQ(height, rows * cards[0]->height() + (rows - 1) * 14);
    }
}

TEST_F(Components, ResponsiveSwitchChangesAtTheBreakpoint) {
    ResponsiveSwitch view(1120);
    auto *narrow = new QLabel(QStringLiteral("narrow"));
    auto *wide = new QLabel(QStringLiteral("wide"));
    view.setNarrow(narrow);
    view.setWide(wide);
    // The spy is in place before the first show and resize, so a signal sent for the starting
    // layout would be counted as well.
    QSignalSpy modes(&view, &ResponsiveSwitch::modeChanged);
    // The breakpoint itself counts as wide. 1120 to 1400 and 1119 to 900 stay on one side and must
    // send no signal.
    const struct {
        int width;
        bool wide;
    } steps[] = {{1119, false}, {1120, true}, {1400, true}, {1119, false}, {900, false}, {1120, true}};
    // isVisible() is true only when the parents are shown too, so the switch has to be shown
    // before its two views can be told apart.
    view.show();
    for (const auto &step : steps) {
        view.resize(step.width, 300);
        QCoreApplication::processEvents();
        EXPECT_EQ(view.isWide(), step.wide) << step.width;
        EXPECT_EQ(narrow->isVisible(), !step.wide) << step.width;
        EXPECT_EQ(wide->isVisible(), step.wide) << step.width;
    }
    // Built narrow (its first width is below the breakpoint): three changes.
    EXPECT_EQ(modes.count(), 3);
}

// A dialog with one label and one line edit, which gives the tests a place inside it to send keys
// to.
class TestDialog : public OverlayDialog {
public:
    explicit TestDialog(const QString &name) {
        contentLayout()->addWidget(new QLabel(name));
        edit = new QLineEdit();
        contentLayout()->addWidget(edit);
    }
    // Owned by the dialog through its content layout, so the pointer is of no use once the dialog
    // is deleted.
    QLineEdit *edit;
};

// Tab onto any button shows that it has the keyboard: the focused button
// looks plainly unlike itself unfocused, a filled one (New MCP project,
// Refresh, Validate & Connect, a filled Remove) too, in both themes.
TEST_F(Components, AFocusedButtonOfEveryVariantShowsItsFocus) {
    const struct {
        const char *name;
        AppActionButton::Variant variant;
        bool primary;
        bool destructive;
    } cases[] = {
        {"filled", AppActionButton::Variant::filled, true, false},
        {"filled destructive", AppActionButton::Variant::filled, true, true},
        {"outlined", AppActionButton::Variant::outlined, false, false},
        {"tonal", AppActionButton::Variant::tonal, false, false},
        {"text", AppActionButton::Variant::text, false, false},
    };
    for (const ThemeBrightness brightness : {ThemeBrightness::light, ThemeBrightness::dark}) {
        // Set before the window is built, so the button is made and painted in the theme under
        // test.
        AppTheme::setCurrent(brightness);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (brightness == ThemeBrightness::dark ? " dark" : " light"));
            QWidget window;
            auto *column = new QVBoxLayout(&window);
            auto *other = new AppActionButton(QStringLiteral("Other"), icons::info, [] {});
            // Tonal and text buttons are made through the constructor that takes a variant. The
            // other one picks filled or outlined from its primary flag and also takes the
            // destructive flag.
            AppActionButton *button =
                c.variant == AppActionButton::Variant::tonal || c.variant == AppActionButton::Variant::text
                    ? new AppActionButton(c.variant, QStringLiteral("Refresh"), icons::refresh, [] {})
                    : new AppActionButton(QStringLiteral("Refresh"), icons::refresh, [] {}, c.primary, false,
                                          c.destructive);
            column->addWidget(other);
            column->addWidget(button);
            window.show();
            window.activateWindow();
            // A widget gets the keyboard focus only in the active window, so the test can't go on
            // before that.
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            // The focus is put on the other button first, so the picture taken next shows this one
            // without it.
            other->setFocus(Qt::TabFocusReason);
            const QImage plain = button->grab().toImage();
            button->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(button->hasFocus());
            const QImage focused = button->grab().toImage();
            ASSERT_EQ(plain.size(), focused.size());
            int changed = 0;
            for (int y = 0; y < plain.height(); ++y) {
                for (int x = 0; x < plain.width(); ++x) {
                    const QColor a = plain.pixelColor(x, y);
                    const QColor b = focused.pixelColor(x, y);
                    // The differences of the three channels are added up, and only a sum above 96
                    // counts. A slight change of shade isn't taken for a visible ring.
                    if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) >
                        96) {
                        ++changed;
                    }
                }
            }
            // About the ring's length, its two long sides at least: the
            // button's outline, not a few pixels at its rim.
            EXPECT_GE(changed, 2 * button->width()) << "the focus does not show";
        }
    }
    // The theme is shared by the process, so light is set again for the tests that follow.
    AppTheme::setCurrent(ThemeBrightness::light);
}

// A page of one title.
class TitledPage final : public ScrollingPage {
public:
    using ScrollingPage::ScrollingPage;
    void build() override { column()->addWidget(new QLabel(QStringLiteral("Overview"))); }
};

// A page's focus ring lies in the margin of whatever holds the page, also
// when the page was made before it was placed; it goes with the page.
TEST_F(Components, APagesFocusRingLiesAroundThePageAndGoesWithIt) {
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    // The ring lies outside the page, so the parent needs a margin in which it can be seen.
    column->setContentsMargins(24, 24, 24, 24);
    auto *page = new TitledPage();
    column->addWidget(page);
    window.resize(600, 400);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // It's the scroll area inside the page that takes the focus, while the ring is drawn around
    // the page as a whole.
    page->scrollArea()->setFocus(Qt::TabFocusReason);
    test::pumpEvents();
    // Searched for in the whole window, because a child widget is clipped to its parent and a ring
    // around the page can't be painted within it.
    QList<FocusRing *> rings = window.findChildren<FocusRing *>();
    ASSERT_EQ(rings.size(), 1);
    ASSERT_TRUE(rings.first()->isVisible());
    // Both rectangles are brought into the window's coordinates, since ring and page may have
    // different parents.
    const QRect ring(rings.first()->mapTo(&window, QPoint(0, 0)), rings.first()->size());
    const QRect around(page->mapTo(&window, QPoint(0, 0)), page->size());
    EXPECT_EQ(ring, around.adjusted(-ScrollingPage::kFocusRingOutset, -ScrollingPage::kFocusRingOutset,
                                    ScrollingPage::kFocusRingOutset, ScrollingPage::kFocusRingOutset));
    delete page;
    // Objects given to deleteLater() are still there until their deletion is processed, so this
    // has to run before the search.
    test::flushDeletes();
    EXPECT_TRUE(window.findChildren<FocusRing *>().isEmpty()) << "a ring left behind by a page that is gone";
}

// The keyboard waits where the user was: a dialog that closes while the
// control it was opened from is disabled (its command still runs), and a
// focused button disabled by its own command, leave the focus beside that
// control (its named panel), not on the first control elsewhere, and hand
// it back once the control (else the nearest one beside it) can take it; a
// control the user chose meanwhile keeps it.
TEST_F(Components, TheFocusWaitsBesideADisabledControlAndComesBack) {
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *elsewhere = new AppActionButton(QStringLiteral("Elsewhere"), icons::info, [] {});
    column->addWidget(elsewhere);
    auto *panel = new QWidget(&window);
    // The accessible name is what makes this panel a named place, where the focus can wait beside
    // its controls.
    panel->setAccessibleName(QStringLiteral("Keys"));
    auto *row = new QHBoxLayout(panel);
    auto *add = new AppActionButton(QStringLiteral("Add"), icons::add, [] {});
    // Without an action this button starts disabled, so for now Add is the one usable control in
    // the panel.
    auto *save = new AppActionButton(QStringLiteral("Save"), icons::add, nullptr);
    row->addWidget(add);
    row->addWidget(save);
    column->addWidget(panel);
    window.resize(900, 620);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // A dialog closed while its control is disabled.
    add->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(add->hasFocus());
    auto *dialog = new TestDialog(QStringLiteral("key"));
    OverlayHost::of(&window)->open(dialog);
    test::pumpEvents();
    // Disabled while the dialog is open, so the control that the focus should return to can't take
    // it when the dialog closes.
    add->setAction(nullptr);
    dialog->reject();
    test::pumpEvents();
    // Where exactly the focus waits is left open here. It just must not have jumped to the first
    // usable control of the window.
    EXPECT_NE(QApplication::focusWidget(), elsewhere);
    // Being enabled again is the signal to hand the focus back, with no call from the test.
    add->setAction([] {});
    test::pumpEvents();
    EXPECT_EQ(QApplication::focusWidget(), add);

    // Disabled with the focus: back to the nearest usable control.
    add->setAction(nullptr);
    test::pumpEvents();
    EXPECT_NE(QApplication::focusWidget(), elsewhere);
    // Add had the focus, but Save becomes usable first, so Save gets it as the nearest control in
    // the same panel.
    save->setAction([] {});
    test::pumpEvents();
    EXPECT_EQ(QApplication::focusWidget(), save);

    // The user moved on meanwhile: the focus stays where the user put it.
    save->setAction(nullptr);
    test::pumpEvents();
    // A choice made by the user ends the waiting. When Add becomes usable just after, it must not
    // pull the focus away.
    elsewhere->setFocus(Qt::TabFocusReason);
    add->setAction([] {});
    test::pumpEvents();
    EXPECT_EQ(QApplication::focusWidget(), elsewhere);
}

TEST_F(Components, OverlayEscScrimAndStacking) {
    QWidget window;
    window.resize(900, 620);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    OverlayHost *host = OverlayHost::of(&window);
    ASSERT_NE(host, nullptr);
    // A window has one host: asking again returns the same one, which starts hidden while no
    // dialog is open.
    EXPECT_EQ(OverlayHost::of(&window), host);
    EXPECT_FALSE(host->isVisible());

    std::optional<int> firstResult;
    std::optional<int> secondResult;
    auto *first = new TestDialog(QStringLiteral("first"));
    auto *second = new TestDialog(QStringLiteral("second"));
    // These lambdas capture by reference and stay alive as named variables, because their
    // coroutines go on using the captures after each wait.
    auto runFirst = [&]() -> QCoro::Task<void> { firstResult = co_await host->exec(first); };
    auto runSecond = [&]() -> QCoro::Task<void> { secondResult = co_await host->exec(second); };
    // A QCoro task starts running when it is called, so the dialog is already open when this line
    // returns. The task is kept, since it ends only with the dialog's result.
    auto a = runFirst();
    EXPECT_TRUE(host->isVisible());
    EXPECT_EQ(host->geometry(), window.rect());
    auto b = runSecond();
    EXPECT_EQ(host->depth(), 2);
    // The dialog opened later lies on top, and the first stays open beneath it.
    EXPECT_EQ(host->topDialog(), second);

    // Esc in the top dialog closes only that one.
    QTest::keyClick(second->edit, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(secondResult, OverlayDialog::kRejected);
    // The result of the first dialog is still empty, which shows that Esc didn't pass on to the
    // one below.
    EXPECT_FALSE(firstResult.has_value());
    EXPECT_EQ(host->depth(), 1);
    EXPECT_EQ(host->topDialog(), first);

    // A click inside the dialog keeps it; a click on the scrim dismisses it.
    QWidget *layer = first->parentWidget();
    // Both clicks are sent to the layer itself, so it has to tell by position whether they fall
    // inside the dialog.
    QTest::mouseClick(layer, Qt::LeftButton, {}, first->geometry().center());
    EXPECT_FALSE(firstResult.has_value());
    QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(3, 3));
    QCoreApplication::processEvents();
    EXPECT_EQ(firstResult, OverlayDialog::kRejected);
    // A plain pass of the event loop at this level leaves deferred deletions waiting, so they are
    // carried out here before the host is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(host->depth(), 0);
    EXPECT_FALSE(host->isVisible());

    // A dialog that may not be dismissed stays through Esc and the scrim and
    // ends with its own result.
    std::optional<int> kept;
    auto *required = new TestDialog(QStringLiteral("required"));
    required->setDismissible(false);
    auto runRequired = [&]() -> QCoro::Task<void> { kept = co_await host->exec(required); };
    auto c = runRequired();
    QTest::keyClick(required->edit, Qt::Key_Escape);
    QTest::mouseClick(required->parentWidget(), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_FALSE(kept.has_value());
    // The return value tells a caller that nothing was closed, here because the top dialog may not
    // be dismissed.
    EXPECT_FALSE(host->dismissTop());
    required->accept();
    // Checked right after accept() with no event pass between, so the waiting coroutine has to
    // resume within that call.
    EXPECT_EQ(kept, OverlayDialog::kAccepted);
}

TEST_F(Components, UnawaitedCommandFailuresBecomeTheBottomMessage) {
    QWidget window;
    window.resize(900, 620);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The command is started on a button and not on the window, so the message has to find its way
    // to the window that holds it.
    auto *button = new AppActionButton(QStringLiteral("Go"), icons::play, [] {}, true, false, false, {}, &window);
    startCommand(button, []() -> QCoro::Task<void> {
        // The co_return behind the throw is never reached, but it makes the lambda a coroutine.
        // The exception is then kept in the task and doesn't fly out of the call itself.
        throw StateError(QStringLiteral("Project is busy. Bad state: inner"));
        co_return;
    });
    Toast *toast = Toast::of(&window);
    ASSERT_NE(toast, nullptr);
    EXPECT_TRUE(toast->isShowing());
    // The text comes without the leading "Bad state: " that a StateError carries as error text.
    // The same words further inside belong to the message and stay.
    EXPECT_EQ(toast->text(), QStringLiteral("Project is busy. Bad state: inner"));

    // A failure after a wait is caught too.
    startCommand(button, []() -> QCoro::Task<void> {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(0);
        // Suspends until the timer fires in the event loop, so the exception comes after
        // startCommand() has returned and can't be caught around the first call.
        co_await timer;
        throw std::runtime_error("disk full");
    });
    // The toast found before is expected to show the new text: a later message replaces the
    // earlier one in the same widget.
    EXPECT_TRUE(QTest::qWaitFor([&] { return toast->text() == QStringLiteral("disk full"); }, 5000));
}

TEST_F(Components, IconFontIsEmbeddedWithTheGlyphsTheInterfaceNames) {
    // An empty family means that the font wasn't loaded, and looking for glyphs would then say
    // nothing about it, so the test stops here.
    ASSERT_FALSE(materialIconFamily().isEmpty());
    const QFontMetrics metrics(materialIconFont(24));
    for (const char16_t glyph : {icons::hourglass, icons::checkCircle, icons::cable, icons::sparkles, icons::playArrow,
                                 icons::circlingArrows, icons::warning, icons::powerOff, icons::globe, icons::clock,
                                 icons::dashboard, icons::folder, icons::hub, icons::timeline, icons::settings,
                                 icons::radar, icons::cleaning, icons::folderCopy, icons::keyOff, icons::devices,
                                 icons::restart, icons::download, icons::dataUsage}) {
        // An icon that the font lacks would be drawn as an empty box or taken from another font.
        // The code is printed in hexadecimal, the usual way to look up a glyph.
        EXPECT_TRUE(metrics.inFontUcs4(glyph)) << std::hex << static_cast<int>(glyph);
    }
}

} // namespace
} // namespace vendrel
