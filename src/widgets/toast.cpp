/*
 * Shows a message over the bottom of a window and hides it when a timer runs out. show() looks the
 * window's toast up by object name or builds it, then sets the text, places it, raises it and
 * starts the timer. Afterwards the toast stays a hidden child of the window, ready for the next
 * message. While it is visible, an event filter on the window places it again at each resize.
 */
#include "widgets/toast.h"

#include "ui_foundation/app_theme.h"
#include "widgets/safe_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include <algorithm>

namespace vendrel {

namespace {
constexpr int kMaximumWidth = 560;
constexpr int kBottomMargin = 40;
} // namespace

Toast::Toast(QWidget *window) : QWidget(window), _label(plainLabel(QString(), this)) {
    setObjectName(QStringLiteral("vendrelToast"));
    // Clicks reach the widgets the toast covers.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    _label->setWordWrap(true);
    _label->setFont(AppTheme::font(TextStyle::bodySmall));
    layout->addWidget(_label);
    _hideTimer.setSingleShot(true);
    connect(&_hideTimer, &QTimer::timeout, this, &QWidget::hide);
    window->installEventFilter(this);
    hide();
}

Toast *Toast::of(QWidget *context) {
    if (context == nullptr) {
        return nullptr;
    }
    // The constructor makes the toast a direct child of the window under this name, so deeper
    // widgets need no search.
    return context->window()->findChild<Toast *>(QStringLiteral("vendrelToast"), Qt::FindDirectChildrenOnly);
}

Toast *Toast::show(QWidget *context, const QString &text, int durationMs) {
    if (context == nullptr) {
        return nullptr;
    }
    Toast *toast = of(context);
    if (toast == nullptr) {
        toast = new Toast(context->window());
    }
    toast->_label->setText(text);
    // The place depends on the text's length, so the text has to be set first.
    toast->_place();
    // Qualified because the static show() hides QWidget's own.
    toast->QWidget::show();
    toast->raise();
    // Starting a running timer begins it again, so a message that replaces another gets its full
    // time.
    toast->_hideTimer.start(durationMs);
    return toast;
}

QString Toast::text() const {
    return _label->text();
}

void Toast::_place() {
    QWidget *window = parentWidget();
    if (window == nullptr) {
        return;
    }
    // Leaves 48 px of the window free, within 160 to 560 px: a 500 px window allows 452.
    const int width = std::min(kMaximumWidth, std::max(160, window->width() - 48));
    // Read from the theme at each placement, so a toast used again does not keep the text colour
    // of an earlier theme.
    QPalette p = _label->palette();
    p.setColor(QPalette::WindowText, AppTheme::current().inverseOnSurface);
    _label->setPalette(p);
    // As wide as the text on one line, up to the width available; as tall as
    // the text wrapped at the width shown (a wrapping label's own size hint
    // is narrower than its text, which would cut a second line off).
    const QMargins margins = layout()->contentsMargins();
    const int oneLine = textAdvance(_label->font(), _label->text()) + margins.left() + margins.right();
    const int shown = std::clamp(oneLine, std::min(160, width), width);
    const int height = hasHeightForWidth() ? heightForWidth(shown) : sizeHint().height();
    setGeometry((window->width() - shown) / 2, window->height() - height - kBottomMargin, shown, height);
}

void Toast::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppTheme::current().inverseSurface);
    painter.drawRoundedRect(rect(), 8, 8);
}

bool Toast::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
        _place();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace vendrel
