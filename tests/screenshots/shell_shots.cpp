// The window shell on every section, the kit gallery and the in-window
// dialog host.
#include "component_gallery.h"
#include "screenshot_fixture.h"

#include "ui_foundation/localized_text.h"
#include "features/shell/manager_shell.h"
#include "features/shell/shell_section.h"
#include "support/app_controller_test_access.h"
#include "widgets/app_action_button.h"
#include "widgets/material_icons.h"
#include "widgets/overlay_host.h"
#include "widgets/safe_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace vendrel::shots {

namespace {

// A confirmation like the pages' own, to see the dialog host.
OverlayDialog *sampleDialog(QWidget *context) {
    const auto t = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    auto *dialog = new OverlayDialog();
    dialog->setPreferredWidth(460);
    QLabel *title = plainLabel(
        localizedText(context, QStringLiteral("removeProjectTitle"), {{QStringLiteral("project"), QStringLiteral("Payments API")}}),
        dialog);
    title->setFont(AppTheme::font(TextStyle::title));
    title->setWordWrap(true);
    QLabel *detail = plainLabel(t("removeProjectDetail"), dialog);
    detail->setWordWrap(true);
    detail->setProperty("vendrelMuted", true);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(new AppActionButton(AppActionButton::Variant::text, t("cancel"), 0, [] {}, dialog));
    buttons->addWidget(new AppActionButton(t("remove"), icons::deleteIcon, [] {}, true, false, true));
    dialog->contentLayout()->addWidget(title);
    dialog->contentLayout()->addWidget(detail);
    dialog->contentLayout()->addLayout(buttons);
    return dialog;
}

// The shell at each side of its breakpoints (the rail at 1120 px, the
// token counter at 1000 px, the update button's label at 860 px), with an
// update on offer in each of its phases and a command running.
void breakpointShots(ScreenshotFixture &fixture, const Variant &variant) {
    AppControllerTestAccess access(fixture.controller());
    const UpdateStatus idle = fixture.controller().updateStatus();
    const QString feed = QStringLiteral("https://updates.example.com/releases/windows");
    const struct {
        int width;
        UpdatePhase phase;
        const char *message;
    } cases[] = {
        {1120, UpdatePhase::available, "Version 0.2.0 is available."},
        {1119, UpdatePhase::ready, "Version 0.2.0 is ready to install."},
        {1000, UpdatePhase::downloading, "Downloading version 0.2.0"},
        {999, UpdatePhase::applying, "Installing version 0.2.0"},
        {860, UpdatePhase::downloading, "Downloading version 0.2.0"},
        {859, UpdatePhase::available, "Version 0.2.0 is available."},
    };
    VendrelApp &root = fixture.root();
    root.shell()->select(ShellSection::projects);
    access.beginBusy(QString(), true);
    for (const auto &c : cases) {
        access.setUpdateStatus(
            UpdateStatus(c.phase, feed, QStringLiteral("0.2.0"), QString::fromLatin1(c.message)));
        access.notify();
        const Variant sized{variant.theme, variant.language, QSize(c.width, variant.size.height())};
        // Narrower than the window allows: the breakpoints below it are
        // shown in a window let down to that width.
        fixture.window().setMinimumSize(0, 0);
        fixture.window().resize(sized.size);
        fixture.save(QStringLiteral("shell-breakpoint"), sized);
    }
    access.endBusy(QString(), true);
    access.setUpdateStatus(idle);
    access.notify();
    fixture.window().setMinimumSize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight);
    fixture.window().resize(variant.size);
    root.shell()->select(ShellSection::overview);
    fixture.settle();
}

} // namespace

void shellShots(ScreenshotFixture &fixture, const Variant &variant) {
    VendrelApp &root = fixture.root();
    ManagerShell *shell = root.shell();
    for (const ShellSectionInfo &info : shellSections()) {
        if (info.section == ShellSection::projects) {
            continue; // the Projects page has its own shots
        }
        shell->select(info.section);
        fixture.save(QStringLiteral("shell-") + info.name, variant);
    }
    shell->select(ShellSection::overview);

    // The shared components, in the root's theme and language.
    QWidget kit;
    kit.setObjectName(QStringLiteral("vendrelRoot"));
    kit.setAttribute(Qt::WA_StyledBackground);
    kit.setAttribute(Qt::WA_DontShowOnScreen);
    setLocalizationScope(&kit, variant.language);
    auto *layout = new QVBoxLayout(&kit);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ComponentGallery(fixture.controller().clock(), &kit));
    kit.resize(variant.size);
    kit.show();
    fixture.save(&kit, QStringLiteral("kit"), variant);

    OverlayHost *host = root.overlayHost();
    host->open(sampleDialog(&root));
    fixture.save(QStringLiteral("dialog"), variant);
    host->dismissTop();
    fixture.settle();

    // The breakpoints once per theme and language.
    if (variant.size == allVariants().first().size) {
        breakpointShots(fixture, variant);
    }
}

} // namespace vendrel::shots
