#include "app/vendrel_app.h"

#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "ui_foundation/motion.h"
#include "ui_foundation/script_fonts.h"
#include "ui_foundation/toolkit_translations.h"
#include "platform/freedesktop_color_scheme_source.h"
#include "widgets/overlay_host.h"
#include "widgets/drop_down_accessible.h"
#include "widgets/toast.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QTimer>
#include <QtDebug>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace vendrel {

namespace {

// The desktop's palette as it was before the first root view replaced the
// application palette with the theme's.
const QPalette &desktopPalette() {
    static const QPalette palette = QGuiApplication::palette();
    return palette;
}

// The old frame over the new one, fading out.
class CrossFade : public QWidget {
public:
    CrossFade(const QPixmap &before, QWidget *parent) : QWidget(parent), _before(before) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setGeometry(parent->rect());
        auto *animation = new QVariantAnimation(this);
        animation->setStartValue(1.0);
        animation->setEndValue(0.0);
        animation->setDuration(VendrelApp::kThemeFadeMs);
        connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            _opacity = value.toDouble();
            update();
        });
        connect(animation, &QVariantAnimation::finished, this, &QObject::deleteLater);
        show();
        raise();
        animation->start();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setOpacity(_opacity);
        painter.drawPixmap(0, 0, _before);
    }

private:
    QPixmap _before;
    double _opacity = 1.0;
};

} // namespace

VendrelApp::~VendrelApp() = default;

void VendrelApp::_init(SystemColorSchemeSource *systemScheme) {
    setObjectName(QStringLiteral("vendrelRoot"));
    setAttribute(Qt::WA_StyledBackground);
    setWindowTitle(QStringLiteral("Vendrel"));
    (void)desktopPalette();
    if (systemScheme == nullptr) {
        auto *portal = new FreedesktopColorSchemeSource(QDBusConnection::sessionBus(), this);
        portal->start();
        systemScheme = portal;
    }
    _systemScheme = systemScheme;
    connect(_systemScheme, &SystemColorSchemeSource::changed, this, &VendrelApp::_handleSystemSchemeChanged);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _overlay = new OverlayHost(this);
}

VendrelApp::VendrelApp(AppController *controller, SystemColorSchemeSource *systemScheme, QWidget *parent)
    : QWidget(parent) {
    // Before any drop-down exists: a box's interface is made once, at its
    // first entry.
    DropDownAccessible::install();
    _init(systemScheme);
    setController(controller);
}

VendrelApp::Settings VendrelApp::_read() const {
    return Settings{_controller->themePreference(), _controller->language()};
}

void VendrelApp::setController(AppController *controller) {
    if (controller == nullptr || controller == _controller.data()) {
        return;
    }
    if (_controller) {
        QObject::disconnect(_controller, nullptr, this, nullptr);
    }
    _controller = controller;
    const Settings settings = _read();
    const bool first = _shell == nullptr;
    const bool themeDiffers = first || settings.theme != _themePreference;
    const bool languageDiffers = first || settings.language != _language;
    _themePreference = settings.theme;
    _language = settings.language;
    // The scope comes first so the shell is built in its language.
    _markScope();
    ManagerShell *old = _shell;
    if (old != nullptr) {
        // The old shell hands its page and its UI mode back before the new
        // one takes over.
        layout()->removeWidget(old);
        delete old;
    }
    _shell = new ManagerShell(controller, this);
    layout()->addWidget(_shell);
    _overlay->raise();
    if (themeDiffers) {
        _applyTheme(!first);
    }
    if (languageDiffers) {
        _applyLanguage();
    }
    QObject::connect(controller, &AppController::changed, this, &VendrelApp::_handleControllerChanged);
}

void VendrelApp::_handleControllerChanged() {
    if (!_controller) {
        return;
    }
    const Settings settings = _read();
    const bool themeDiffers = settings.theme != _themePreference;
    const bool languageDiffers = settings.language != _language;
    if (!themeDiffers && !languageDiffers) {
        return;
    }
    _themePreference = settings.theme;
    _language = settings.language;
    if (themeDiffers) {
        _applyTheme(true);
    }
    if (languageDiffers) {
        _applyLanguage();
    }
}

void VendrelApp::_handleSystemSchemeChanged() {
    if (_themePreference == ThemePreference::system && _resolveBrightness() != _appliedBrightness) {
        _applyTheme(true);
    }
}

ThemeBrightness VendrelApp::systemBrightness(SystemColorScheme scheme, const QPalette &palette) {
    switch (scheme) {
    case SystemColorScheme::dark: return ThemeBrightness::dark;
    case SystemColorScheme::light: return ThemeBrightness::light;
    case SystemColorScheme::noPreference: break;
    }
    return palette.color(QPalette::Window).lightness() < 128 ? ThemeBrightness::dark : ThemeBrightness::light;
}

ThemeBrightness VendrelApp::_resolveBrightness() const {
    switch (_themePreference) {
    case ThemePreference::light: return ThemeBrightness::light;
    case ThemePreference::dark: return ThemeBrightness::dark;
    case ThemePreference::system: break;
    }
    return systemBrightness(_systemScheme->current(), desktopPalette());
}

void VendrelApp::_applyTheme(bool animated) {
    const ThemeBrightness brightness = _resolveBrightness();
    ++_themeBuilds;
    if (_appliedBrightness == brightness) {
        // Another preference with the same look (System on a light desktop
        // after Light): nothing to repaint.
        return;
    }
    if (animated && motionEnabled() && isVisible() && width() > 0 && height() > 0) {
        _crossFade();
    }
    _appliedBrightness = brightness;
    _brightness = brightness;
    AppTheme::setCurrent(brightness);
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance())) {
        AppTheme::current().applyTo(*app);
    }
    update();
    Q_EMIT themeChanged(brightness);
}

void VendrelApp::_markScope() {
    setLocalizationScope(this, _language);
    // Dialogs and hosts parented to the window holding the root read the
    // same language as the root's own children.
    if (QWidget *top = window(); top != this) {
        setLocalizationScope(top, _language);
    }
}

bool VendrelApp::event(QEvent *event) {
    if (event->type() == QEvent::ParentChange && _shell != nullptr) {
        _markScope();
    }
    return QWidget::event(event);
}

void VendrelApp::_applyLanguage() {
    ++_languageBuilds;
    // The toolkit's own texts first: the pass below re-translates them too.
    ToolkitTranslations::instance().use(_language);
    _markScope();
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(this, &change);
    // A view may rebuild its children on the change: skip those gone since.
    // The window's other children (an open dialog's host) change with them.
    QWidget *top = window();
    QList<QPointer<QWidget>> children;
    for (QWidget *child : top->findChildren<QWidget *>()) {
        if (child != this) {
            children.append(child);
        }
    }
    for (const QPointer<QWidget> &child : std::as_const(children)) {
        if (child) {
            QEvent childChange(QEvent::LanguageChange);
            QCoreApplication::sendEvent(child, &childChange);
        }
    }
    _reportMissingFont();
    Q_EMIT languageChanged(_language);
}

void VendrelApp::_reportMissingFont() {
    const std::optional<QString> notice = ScriptFonts::takeMissingFontNotice(_language);
    if (!notice) {
        return;
    }
    qWarning().noquote() << *notice;
    // Shown once the root stands in its window.
    QTimer::singleShot(0, this, [this, text = *notice] { Toast::show(this, text, kMissingFontNoticeMs); });
}

void VendrelApp::_crossFade() {
    const QPixmap before = grab();
    new CrossFade(before, this);
}

} // namespace vendrel
