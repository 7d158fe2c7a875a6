#include "widgets/overlay_host.h"

#include "ui_foundation/app_theme.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QShortcut>
#include <QVBoxLayout>

#include <coroutine>

namespace vendrel {

OverlayDialog::OverlayDialog(QWidget *parent) : QFrame(parent), _layout(new QVBoxLayout(this)) {
    setProperty("vendrelCard", true);
    setProperty("vendrelDialog", true);
    setAttribute(Qt::WA_StyledBackground);
    _layout->setContentsMargins(24, 22, 24, 20);
    _layout->setSpacing(14);
}

OverlayDialog::~OverlayDialog() {
    if (!_finished) {
        _finished = true;
        _result = kRejected;
        Q_EMIT finished(kRejected);
    }
}

void OverlayDialog::done(int result) {
    if (_finished) {
        return;
    }
    _finished = true;
    _result = result;
    Q_EMIT finished(result);
}

// One dialog on its scrim, covering the host.
class OverlayLayer : public QWidget {
public:
    OverlayLayer(OverlayHost *host, OverlayDialog *dialog) : QWidget(host), _host(host), _dialog(dialog) {
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::StrongFocus);
        dialog->setParent(this);
        auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        escape->setContext(Qt::WidgetWithChildrenShortcut);
        QObject::connect(escape, &QShortcut::activated, this, [this] { dismiss(); });
    }

    ~OverlayLayer() override {
        // The dialog still tells its waiters it ended, but no longer this
        // layer, which is going away.
        if (_dialog != nullptr) {
            QObject::disconnect(_dialog, nullptr, this, nullptr);
        }
    }

    OverlayDialog *dialog() const { return _dialog; }

    bool dismiss() {
        if (_dialog == nullptr || !_dialog->isDismissible()) {
            return false;
        }
        _dialog->dismissRequested();
        return true;
    }

    void place() {
        if (_dialog == nullptr) {
            return;
        }
        const int margin = OverlayHost::kDialogMargin;
        const int width = std::min(_dialog->preferredWidth(), std::max(200, this->width() - 2 * margin));
        const int height = std::min(_dialog->heightForWidth(width) > 0 ? _dialog->heightForWidth(width)
                                                                        : _dialog->sizeHint().height(),
                                    std::max(120, this->height() - 2 * margin));
        _dialog->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.fillRect(rect(), withAlpha(AppTheme::current().scrim, AppTheme::current().isDark() ? 0.56 : 0.36));
    }
    void resizeEvent(QResizeEvent *event) override {
        QWidget::resizeEvent(event);
        place();
    }
    void mousePressEvent(QMouseEvent *event) override {
        if (_dialog != nullptr && !_dialog->geometry().contains(event->position().toPoint())) {
            dismiss();
        }
        event->accept();
    }
    void keyPressEvent(QKeyEvent *event) override {
        if (event->key() == Qt::Key_Escape) {
            dismiss();
        }
        event->accept();
    }

private:
    OverlayHost *_host;
    QPointer<OverlayDialog> _dialog;
};

OverlayHost::OverlayHost(QWidget *window) : QWidget(window) {
    setObjectName(QStringLiteral("vendrelOverlayHost"));
    setAttribute(Qt::WA_NoSystemBackground);
    hide();
    if (window != nullptr) {
        window->installEventFilter(this);
        _fitToWindow();
    }
}

OverlayHost *OverlayHost::of(QWidget *context) {
    if (context == nullptr) {
        return nullptr;
    }
    // The nearest ancestor (or the context itself) that hosts dialogs, else
    // a new host on the window.
    for (QWidget *widget = context; widget != nullptr; widget = widget->parentWidget()) {
        if (auto *host = qobject_cast<OverlayHost *>(widget)) {
            return host;
        }
        if (auto *host = widget->findChild<OverlayHost *>(QStringLiteral("vendrelOverlayHost"),
                                                          Qt::FindDirectChildrenOnly)) {
            return host;
        }
    }
    return new OverlayHost(context->window());
}

void OverlayHost::open(OverlayDialog *dialog) {
    auto *layer = new OverlayLayer(this, dialog);
    _layers.append(layer);
    connect(dialog, &OverlayDialog::finished, layer, [this, layer] { _remove(layer); });
    _fitToWindow();
    layer->setGeometry(rect());
    show();
    raise();
    layer->show();
    layer->raise();
    layer->place();
    dialog->show();
    // Focus goes into the dialog (its first focusable child), else the layer.
    QWidget *first = nullptr;
    for (QWidget *child : dialog->findChildren<QWidget *>()) {
        if (child->isEnabled() && (child->focusPolicy() & Qt::TabFocus) && child->isVisibleTo(dialog)) {
            first = child;
            break;
        }
    }
    if (first != nullptr) {
        first->setFocus(Qt::PopupFocusReason);
    } else {
        layer->setFocus(Qt::PopupFocusReason);
    }
}

namespace {

// Resumes the awaiting coroutine inside the dialog's finished signal, before
// the dialog and its layer are deleted.
struct DialogResult {
    QPointer<OverlayDialog> dialog;
    int result = OverlayDialog::kRejected;
    QMetaObject::Connection connection;

    bool await_ready() const noexcept { return !dialog || dialog->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        connection = QObject::connect(dialog, &OverlayDialog::finished, [this, handle](int value) {
            QObject::disconnect(connection);
            result = value;
            handle.resume();
        });
    }
    int await_resume() const {
        if (dialog && dialog->result()) {
            return *dialog->result();
        }
        return result;
    }
};

} // namespace

QCoro::Task<int> OverlayHost::exec(OverlayDialog *dialog) {
    open(dialog);
    DialogResult awaiter;
    awaiter.dialog = dialog;
    const int result = co_await awaiter;
    co_return result;
}

OverlayDialog *OverlayHost::topDialog() const {
    for (auto it = _layers.crbegin(); it != _layers.crend(); ++it) {
        if (*it) {
            return static_cast<OverlayLayer *>(it->data())->dialog();
        }
    }
    return nullptr;
}

bool OverlayHost::dismissTop() {
    for (auto it = _layers.crbegin(); it != _layers.crend(); ++it) {
        if (*it) {
            return static_cast<OverlayLayer *>(it->data())->dismiss();
        }
    }
    return false;
}

void OverlayHost::_remove(QWidget *layer) {
    _layers.removeAll(QPointer<QWidget>(layer));
    _layers.removeAll(QPointer<QWidget>());
    layer->hide();
    layer->deleteLater();
    if (_layers.isEmpty()) {
        hide();
    } else if (_layers.constLast()) {
        _layers.constLast()->setFocus(Qt::PopupFocusReason);
    }
}

void OverlayHost::_fitToWindow() {
    if (parentWidget() != nullptr) {
        setGeometry(parentWidget()->rect());
        for (const QPointer<QWidget> &layer : std::as_const(_layers)) {
            if (layer) {
                layer->setGeometry(rect());
            }
        }
    }
}

bool OverlayHost::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        _fitToWindow();
    } else if (watched == parentWidget() && event->type() == QEvent::ChildAdded && isVisible()) {
        // New content added to the window stays below the dialogs.
        raise();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace vendrel
