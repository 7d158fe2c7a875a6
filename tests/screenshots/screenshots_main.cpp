// Renders the interface to PNG files for review:
//   QT_QPA_PLATFORM=offscreen build-tests/tests/screenshots/vendrel_screenshots [output folder]
// The default folder is <build>/screenshots. One file per page, theme,
// language and size: <page>-<light|dark>-<en|th|zh>-<width>x<height>.png.
#include "component_gallery.h"
#include "overview_setup_shots.h"

#include "app/app_theme.h"
#include "app/localized_text.h"
#include "app/motion.h"
#include "app/vendrel_app.h"
#include "core/clock.h"
#include "widgets/app_action_button.h"
#include "widgets/material_icons.h"
#include "widgets/overlay_host.h"
#include "widgets/safe_text.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace vendrel {

namespace {

// The appearance settings the root view reads.
class ScreenshotController : public QObject {
    Q_OBJECT
public:
    ThemePreference themePreference() const { return theme; }
    AppLanguage language() const { return lang; }
    void set(ThemePreference t, AppLanguage l) {
        theme = t;
        lang = l;
        Q_EMIT changed();
    }

    ThemePreference theme = ThemePreference::light;
    AppLanguage lang = AppLanguage::english;

Q_SIGNALS:
    void changed();
};

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

bool save(QWidget *widget, const QString &path) {
    settle();
    const bool ok = widget->grab().save(path);
    std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

// A removal confirmation like the pages' own, to see the dialog host.
OverlayDialog *sampleDialog(QWidget *context) {
    const auto t = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    auto *dialog = new OverlayDialog();
    dialog->setPreferredWidth(460);
    QLabel *title = plainLabel(t("removeProjectTitle"), dialog);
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

} // namespace

int run(const QString &folder) {
    setMotionEnabled(false);
    QDir().mkpath(folder);
    auto clock = std::make_shared<ManualClock>(QDateTime(QDate(2026, 12, 15), QTime(10, 30, 0)));
    ScreenshotController controller;
    FixedColorSchemeSource desktop(SystemColorScheme::light);
    VendrelApp root(&controller, &desktop);
    root.setAttribute(Qt::WA_DontShowOnScreen);
    root.show();

    const struct {
        ThemePreference theme;
        const char *name;
    } themes[] = {{ThemePreference::light, "light"}, {ThemePreference::dark, "dark"}};
    const AppLanguage languages[] = {AppLanguage::english, AppLanguage::thai, AppLanguage::chinese};
    const QSize sizes[] = {QSize(1320, 820), QSize(900, 620)};
    int failures = 0;
    OverviewSetupShots pages(clock);
    for (const auto &theme : themes) {
        for (const AppLanguage language : languages) {
            controller.set(theme.theme, language);
            for (const QSize &size : sizes) {
                const QString suffix = QStringLiteral("-%1-%2-%3x%4.png")
                                           .arg(QLatin1String(theme.name), AppLanguageInfo::code(language))
                                           .arg(size.width())
                                           .arg(size.height());
                root.resize(size);
                failures += save(&root, folder + QStringLiteral("/shell") + suffix) ? 0 : 1;

                // The shared components, in the root's theme and language.
                QWidget kit;
                kit.setObjectName(QStringLiteral("vendrelRoot"));
                kit.setAttribute(Qt::WA_StyledBackground);
                kit.setAttribute(Qt::WA_DontShowOnScreen);
                setLocalizationScope(&kit, language);
                auto *layout = new QVBoxLayout(&kit);
                layout->setContentsMargins(0, 0, 0, 0);
                layout->addWidget(new ComponentGallery(clock, &kit));
                kit.resize(size);
                kit.show();
                failures += save(&kit, folder + QStringLiteral("/kit") + suffix) ? 0 : 1;
                failures += pages.render(folder, suffix, language, size.width(), size.height());

                OverlayHost *host = root.overlayHost();
                host->open(sampleDialog(&root));
                failures += save(&root, folder + QStringLiteral("/dialog") + suffix) ? 0 : 1;
                host->dismissTop();
                settle();
            }
        }
    }
    return failures == 0 ? 0 : 1;
}

} // namespace vendrel

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (qEnvironmentVariableIsEmpty("QT_FONT_DPI")) {
        qputenv("QT_FONT_DPI", "96");
    }
    QApplication app(argc, argv);
    const QStringList arguments = QApplication::arguments();
    const QString folder = arguments.size() > 1 ? arguments.at(1) : QStringLiteral(VENDREL_SCREENSHOT_DIR);
    return vendrel::run(folder);
}

#include "screenshots_main.moc"
