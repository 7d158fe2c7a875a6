/*
 * Builds each badge from a table, switches the theme under the same widget and renders it into an
 * image, comparing both the reported colours and the actual pixels with the theme. The expected
 * colours are functions of the theme, so they are worked out again after each switch. The current
 * theme outlives a single test, so it is set back to light afterwards.
 */
#include "ui_foundation/app_theme.h"
#include "widgets/icon_badge.h"
#include "widgets/material_icons.h"
#include "widgets/presence_presentation.h"

#include <QImage>
#include <QRegion>
#include <QPixmap>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace vendrel {
namespace {

class IconBadgeTest : public ::testing::Test {
protected:
    void TearDown() override { AppTheme::setCurrent(ThemeBrightness::light); }
};

// Each kind of badge in both themes: its colours are the theme's roles at
// paint time, and the shape is what the pixels show (a circle leaves the
// corner region that a rounded square fills).
TEST_F(IconBadgeTest, PaintsItsShapeInTheColoursOfTheCurrentTheme) {
    using Shape = IconBadge::Shape;
    const auto presenceColour = [](const AppTheme &t) { return presenceStatusColor(t, TunnelPresenceState::attention); };
    const struct {
        const char *name;
        std::function<IconBadge *()> make;
        Shape shape;
        std::function<QColor(const AppTheme &)> fill;
        std::function<QColor(const AppTheme &)> ink;
    } cases[] = {
        {"primary circle", [] { return IconBadge::primary(icons::terminal, Shape::circle, 40, 20); }, Shape::circle,
         [](const AppTheme &t) { return t.primaryContainer; }, [](const AppTheme &t) { return t.onPrimaryContainer; }},
        {"primary square", [] { return IconBadge::primary(icons::hub, Shape::roundedSquare, 44, 22); },
         Shape::roundedSquare, [](const AppTheme &t) { return t.primaryContainer; },
         [](const AppTheme &t) { return t.onPrimaryContainer; }},
        {"secondary circle", [] { return IconBadge::secondary(icons::terminal, Shape::circle, 32, 18); }, Shape::circle,
         [](const AppTheme &t) { return t.secondaryContainer; },
         [](const AppTheme &t) { return t.onSecondaryContainer; }},
        {"presence", [] { return IconBadge::presence(TunnelPresenceState::attention, 36, 18); }, Shape::circle,
         [presenceColour](const AppTheme &t) { return withAlpha(presenceColour(t), 0.16); }, presenceColour},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<IconBadge> badge(c.make());
        EXPECT_EQ(badge->shape(), c.shape);
        EXPECT_EQ(badge->size(), badge->sizeHint());
        // One badge across a theme switch: nothing is made again.
        for (ThemeBrightness brightness : {ThemeBrightness::light, ThemeBrightness::dark}) {
            AppTheme::setCurrent(brightness);
            const AppTheme &theme = AppTheme::current();
            EXPECT_EQ(badge->currentFill(), c.fill(theme));
            EXPECT_EQ(badge->currentInk(), c.ink(theme));

            QImage image(badge->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            // DrawChildren alone leaves out the window background, so what the badge does not
            // paint stays transparent.
            badge->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            // Half way down the left side both shapes reach almost to the edge, and the point is
            // well clear of the icon in the middle.
            const QColor edge = image.pixelColor(2, badge->height() / 2);
            const QColor fill = c.fill(theme);
            // The image stores premultiplied colour. At opacity 0.16 alpha is about 41 of 255, so
            // one stored step spans about 6 colour levels and rounding can shift a channel by 3.
            EXPECT_NEAR(edge.red(), fill.red(), 3);
            EXPECT_NEAR(edge.green(), fill.green(), 3);
            EXPECT_NEAR(edge.blue(), fill.blue(), 3);
            EXPECT_NEAR(edge.alphaF(), fill.alphaF(), 0.02);
            // Near the corner: empty outside a circle, filled inside the
            // rounded square's corner arc.
            if (c.shape == Shape::circle) {
                // In the 40 px circle the centre of this pixel is about 24.7 px from the middle,
                // beyond the radius of 20.
                EXPECT_EQ(image.pixelColor(2, 2).alpha(), 0);
            } else {
                EXPECT_EQ(image.pixelColor(5, 5).alpha(), fill.alpha());
            }
        }
    }
}

} // namespace
} // namespace vendrel
