// Renders the interface to PNG files for review:
//   QT_QPA_PLATFORM=offscreen build-tests/tests/screenshots/vendrel_screenshots [output folder] [page ...]
// The default folder is <build>/screenshots. One file per view, theme,
// language and size: <view>-<light|dark>-<en|th|zh>-<width>x<height>.png.
// The window runs over the real controller and the fake peers (see
// screenshot_fixture.h). Naming pages ("shell", "projects") renders only
// their shots; VENDREL_SCREENSHOT_LANGUAGES=en (a comma list of codes)
// renders only those languages.
#include "overview_setup_shots.h"
#include "screenshot_fixture.h"

#include "core/clock.h"
#include "widgets/overlay_host.h"

#include <QApplication>

#include <cstdio>
#include <utility>
#include <vector>

namespace vendrel::shots {

int run(const QString &folder, const QStringList &only) {
    // The Overview and Environment pages render over a controller of their
    // own with a prepared token history and tool state, on a fixed day.
    OverviewSetupShots overview(std::make_shared<ManualClock>(QDateTime(QDate(2026, 12, 15), QTime(10, 30, 0))));
    const auto overviewSetupShots = [&overview](ScreenshotFixture &fixture, const Variant &variant) {
        fixture.failures += overview.render(fixture.folder(), variant.suffix(), variant.theme, variant.language,
                                            variant.size.width(), variant.size.height());
    };
    // Each page's shots; a page's file adds one line here.
    const std::vector<std::pair<QString, ShotsFunction>> pages = {
        {QStringLiteral("shell"), &shellShots},
        {QStringLiteral("projects"), &projectsShots},
        {QStringLiteral("activity"), &activityShots},
        {QStringLiteral("profiles"), &profilesShots},
        {QStringLiteral("overview"), overviewSetupShots},
        {QStringLiteral("user-steps"), &userStepsShots},
        {QStringLiteral("start-and-failure"), &startAndFailureShots},
        {QStringLiteral("back-off-and-console"), &backOffAndConsoleShots},
    };
    ScreenshotFixture fixture(folder);
    if (!fixture.start()) {
        std::fprintf(stderr, "warning: rendering an incomplete state\n");
    }
    for (const Variant &variant : allVariants()) {
        fixture.apply(variant);
        for (const auto &[name, shots] : pages) {
            if (only.isEmpty() || only.contains(name)) {
                shots(fixture, variant);
                // A page's shots close what they open: a dialog left over
                // would sit on top of every later shot.
                fixture.settle();
                if (OverlayDialog *left = fixture.openDialog()) {
                    std::fprintf(stderr, "error: the %s shots left the dialog '%s' open\n", qPrintable(name),
                                 qPrintable(left->objectName()));
                    ++fixture.failures;
                    for (int i = 0; i < 8 && fixture.openDialog() != nullptr; ++i) {
                        fixture.openDialog()->reject();
                        fixture.settle();
                    }
                }
            }
        }
    }
    return fixture.failures == 0 ? 0 : 1;
}

} // namespace vendrel::shots

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (qEnvironmentVariableIsEmpty("QT_FONT_DPI")) {
        qputenv("QT_FONT_DPI", "96");
    }
    QApplication app(argc, argv);
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    const QString folder = arguments.isEmpty() ? QStringLiteral(VENDREL_SCREENSHOT_DIR) : arguments.takeFirst();
    return vendrel::shots::run(folder, arguments);
}
