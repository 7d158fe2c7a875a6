/*
 * Shows dialogs as child widgets of a window and lets coroutines wait for their results. open()
 * wraps a dialog in a layer that owns it, appends the layer to a list ordered from oldest to
 * newest, and watches the whole application's events while that list has entries. A dialog ends
 * once, by emitting its finished signal; the host then drops the layer, gives the keyboard back
 * and deletes both later, from the event loop. exec() connects to the same signal after open()
 * has, so its waiter resumes with the layer already off the list but the dialog still alive.
 */
#include "widgets/overlay_host.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "core/background_task.h"
#include "widgets/app_action_button.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/focus_return.h"
#include "widgets/material_icons.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QShortcut>
#include <QVBoxLayout>

#include <coroutine>

namespace vendrel {

namespace {

// isVisible() also needs every ancestor to be shown, so nothing passes before its dialog is on
// screen. A widget with a focus proxy is left out because its focus goes to the proxy.
bool takesTabFocus(const QWidget *widget) {
    return widget->isEnabled() && widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus) &&
           widget->focusProxy() == nullptr;
}

// The dialog's controls that Tab reaches, in the window's tab order.
QList<QWidget *> tabStops(QWidget *dialog) {
    QList<QWidget *> stops;
    // The focus chain is a ring through the whole window, so the walk ends when it comes back to
    // the dialog, and widgets outside the dialog are filtered out on the way.
    for (QWidget *widget = dialog->nextInFocusChain(); widget != nullptr && widget != dialog;
         widget = widget->nextInFocusChain()) {
        if (dialog->isAncestorOf(widget) && takesTabFocus(widget)) {
            stops.append(widget);
        }
    }
    return stops;
}

} // namespace

OverlayDialog::OverlayDialog(QWidget *parent) : QFrame(parent), _layout(new QVBoxLayout(this)) {
    setProperty("vendrelCard", true);
    setProperty("vendrelDialog", true);
    // Lets a style sheet paint the background of this QFrame subclass.
    setAttribute(Qt::WA_StyledBackground);
    _layout->setContentsMargins(24, 22, 24, 20);
    _layout->setSpacing(14);
}

OverlayDialog::~OverlayDialog() {
    // A dialog deleted while still open must emit finished here, or a coroutine waiting in exec()
    // would never resume. The state is set first, so a slot that calls done() again has no effect
    // and one that reads result() gets kRejected.
    if (!_finished) {
        _finished = true;
        _result = kRejected;
        Q_EMIT finished(kRejected);
    }
}

void OverlayDialog::done(int result) {
    // The first result wins: after accept(), a late reject() or the destructor neither changes the
    // result nor emits a second time.
    if (_finished) {
        return;
    }
    _finished = true;
    _result = result;
    Q_EMIT finished(result);
}

// The check is kept and run again at each cancelOrAsk(), so what it captures must live as long as
// the dialog can be cancelled. An empty function turns the question off.
void OverlayDialog::setEditedInputCheck(std::function<bool()> hasEditedInput, QString questionTitleKey) {
    _hasEditedInput = std::move(hasEditedInput);
    _questionTitleKey = std::move(questionTitleKey);
}

void OverlayDialog::cancelOrAsk() {
    // _asking stops a second Esc or click from stacking another question while the first is
    // unanswered.
    if (_finished || _asking) {
        return;
    }
    if (!_hasEditedInput || !_hasEditedInput()) {
        reject();
        return;
    }
    _asking = true;
    // The dialog and the title key are passed as parameters, not captured: parameters are copied
    // into the coroutine's frame, while captures would die with this temporary lambda at the first
    // suspension. The QPointer shows afterwards whether the dialog was deleted in the meantime.
    fireAndForget([](QPointer<OverlayDialog> self, QString titleKey) -> QCoro::Task<void> {
        auto *question = new ConfirmationDialog(localizedText(self, titleKey),
                                                localizedText(self, QStringLiteral("discardNewProjectDetail")),
                                                localizedText(self, QStringLiteral("discard")), icons::deleteIcon,
                                                ConfirmationDialog::ConfirmStyle::filled, self);
        question->setObjectName(QStringLiteral("discardQuestion"));
        question->cancelButton()->setText(localizedText(self, QStringLiteral("keepEditing")));
        // The keyboard starts on the choice that keeps the input.
        question->setInitialFocus(question->cancelButton());
        // A dialog that ends meanwhile (its save finished) takes its question along.
        QObject::connect(self, &OverlayDialog::finished, question, [question] { question->reject(); });
        const bool discard = co_await askConfirmation(self, question);
        // The wait can outlast the dialog. A deleted one must not be touched, and a finished one
        // already has its result.
        if (!self || self->isFinished()) {
            co_return;
        }
        // Cleared so that, after "Keep editing", the next Cancel can ask again.
        self->_asking = false;
        if (discard) {
            self->reject();
        }
    }(QPointer<OverlayDialog>(this), _questionTitleKey), QStringLiteral("Discard dialog input"));
}

// One dialog on its scrim, covering the host.
class OverlayLayer : public QWidget {
public:
    OverlayLayer(OverlayHost *host, OverlayDialog *dialog) : QWidget(host), _host(host), _dialog(dialog) {
        setAttribute(Qt::WA_NoSystemBackground);
        // The scrim never takes the keyboard from the dialog by a click; it
        // holds it only for a dialog without controls.
        setFocusPolicy(Qt::NoFocus);
        // The layer becomes the dialog's owner, so deleting the layer deletes the dialog.
        // setParent() also hides the dialog, which is why open() has to show it.
        dialog->setParent(this);
        auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        // Esc works while the focus is on the layer or anything inside it, so each stacked layer
        // answers only for its own dialog.
        escape->setContext(Qt::WidgetWithChildrenShortcut);
        QObject::connect(escape, &QShortcut::activated, this, [this] { dismiss(); });
    }

    ~OverlayLayer() override {
        // The dialog still tells its waiters it ended, but no longer this
        // layer, which is going away.
        if (_dialog != nullptr) {
            // The base destructor deletes the dialog, whose own destructor may emit finished; the
            // handler from open() would then run _remove() on a half-destroyed layer.
            QObject::disconnect(_dialog, nullptr, this, nullptr);
        }
    }

    OverlayDialog *dialog() const { return _dialog; }

    // Focus to the control that had it last in this dialog, else the one it
    // opens with, else its first control, else the layer itself.
    void focusInside() {
        // The remembered control may since have been deleted, hidden or disabled; each of these
        // falls through to the next choice.
        if (_lastFocus && isAncestorOf(_lastFocus) && takesTabFocus(_lastFocus)) {
            _lastFocus->setFocus(Qt::PopupFocusReason);
            return;
        }
        if (QWidget *initial = _dialog != nullptr ? _dialog->initialFocus() : nullptr;
            initial != nullptr && _dialog->isAncestorOf(initial) && takesTabFocus(initial)) {
            initial->setFocus(Qt::PopupFocusReason);
            return;
        }
        const QList<QWidget *> stops = _dialog != nullptr ? tabStops(_dialog) : QList<QWidget *>();
        if (!stops.isEmpty()) {
            stops.constFirst()->setFocus(Qt::PopupFocusReason);
        } else {
            // A NoFocus policy stops clicks and Tab but not a direct setFocus(), so the layer can
            // still hold the keyboard and receive Esc.
            setFocus(Qt::PopupFocusReason);
        }
    }
    void noteFocus(QWidget *widget) { _lastFocus = widget; }

    // True means the dialog allows dismissal, not that it is closed: with edited input it may only
    // have opened its question.
    bool dismiss() {
        if (_dialog == nullptr || !_dialog->isDismissible()) {
            return false;
        }
        // Esc and a click outside do what Cancel does.
        _dialog->cancelOrAsk();
        return true;
    }

    void place() {
        if (_dialog == nullptr) {
            return;
        }
        // In an 800 px wide host a dialog preferring 520 gets 520 at x = 140; at 400 px it shrinks
        // to 352 at x = 24. The floors of 200 and 120 win over the margin: a 220 px host gives 200
        // at x = 10.
        const int margin = OverlayHost::kDialogMargin;
        const int width = std::min(_dialog->preferredWidth(), std::max(200, this->width() - 2 * margin));
        // heightForWidth() is -1 when the layout's height doesn't depend on its width, and then
        // the size hint decides.
        const int height = std::min(_dialog->heightForWidth(width) > 0 ? _dialog->heightForWidth(width)
                                                                        : _dialog->sizeHint().height(),
                                    std::max(120, this->height() - 2 * margin));
        _dialog->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        // Each layer paints its own scrim, so a second dialog also dims the first one.
        painter.fillRect(rect(), withAlpha(AppTheme::current().scrim, AppTheme::current().isDark() ? 0.56 : 0.36));
    }
    void resizeEvent(QResizeEvent *event) override {
        QWidget::resizeEvent(event);
        place();
    }
    void mousePressEvent(QMouseEvent *event) override {
        // dismiss() runs only for a click outside the card. It may end the dialog, but the layer
        // is deleted later from the event loop, so it is still valid below.
        if (_dialog != nullptr && !_dialog->geometry().contains(event->position().toPoint()) && !dismiss()) {
            // A dialog that must be answered keeps the keyboard where it was.
            focusInside();
        }
        event->accept();
    }
    void keyPressEvent(QKeyEvent *event) override {
        if (event->key() == Qt::Key_Escape) {
            dismiss();
        }
        // Keys the dialog's controls leave unhandled end here instead of travelling on to the host
        // and the window.
        event->accept();
    }
    // Tab and Shift+Tab go round the dialog's controls and never leave it.
    bool focusNextPrevChild(bool next) override {
        // A child widget's default handling passes Tab up to its parent, so the request arrives
        // here. The stops are collected anew each time because controls may have been shown,
        // hidden or disabled.
        const QList<QWidget *> stops = _dialog != nullptr ? tabStops(_dialog) : QList<QWidget *>();
        if (stops.isEmpty()) {
            setFocus(Qt::TabFocusReason);
            return true;
        }
        const qsizetype at = stops.indexOf(QApplication::focusWidget());
        qsizetype target = 0;
        // The focus may be on the layer itself or on a control Tab doesn't reach; Tab then enters
        // at the first stop and Shift+Tab at the last.
        if (at < 0) {
            target = next ? 0 : stops.size() - 1;
        } else {
            // Adding size - 1 steps back without going negative: with 4 stops, Shift+Tab on 0
            // gives (0 + 3) % 4 = 3, and Tab on 3 gives (3 + 1) % 4 = 0.
            target = (at + (next ? 1 : stops.size() - 1)) % stops.size();
        }
        stops.at(target)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }

private:
    OverlayHost *_host;
    QPointer<OverlayDialog> _dialog;
    QPointer<QWidget> _lastFocus;
};

void OverlayDialog::fitToContent() {
    // OverlayLayer has no Q_OBJECT, so qobject_cast can't be used. A dialog not yet opened has
    // another parent, and nothing happens.
    if (auto *layer = dynamic_cast<OverlayLayer *>(parentWidget())) {
        layer->place();
    }
}

OverlayHost::OverlayHost(QWidget *window) : QWidget(window) {
    setObjectName(QStringLiteral("vendrelOverlayHost"));
    setAttribute(Qt::WA_NoSystemBackground);
    hide();
    if (window != nullptr) {
        // This filter stays for the host's whole life, so even a hidden host follows the window's
        // size; the one on the application is there only while layers exist.
        window->installEventFilter(this);
        _fitToWindow();
    }
}

OverlayHost::~OverlayHost() {
    // Makes _remove() do nothing, so dialogs ending below neither change the list nor move the
    // focus.
    _closing = true;
    if (!_layers.isEmpty()) {
        qApp->removeEventFilter(this);
    }
    // A dialog ending here may end another (a question about it) in turn.
    const QList<QPointer<QWidget>> layers = _layers;
    // The loop runs over a copy. A layer already deleted in the meantime reads as null, and
    // deleting null does nothing.
    for (const QPointer<QWidget> &layer : layers) {
        delete layer.data();
    }
}

OverlayHost *OverlayHost::of(QWidget *context) {
    if (context == nullptr) {
        return nullptr;
    }
    // The nearest ancestor (or the context itself) that hosts dialogs, else
    // a new host on the window.
    for (QWidget *widget = context; widget != nullptr; widget = widget->parentWidget()) {
        // A context inside an open dialog reaches its host this way, so a dialog opened from a
        // dialog stacks on the same host.
        if (auto *host = qobject_cast<OverlayHost *>(widget)) {
            return host;
        }
        // Only direct children are searched, so a host deeper inside another part of the window
        // isn't picked up.
        if (auto *host = widget->findChild<OverlayHost *>(QStringLiteral("vendrelOverlayHost"),
                                                          Qt::FindDirectChildrenOnly)) {
            return host;
        }
    }
    return new OverlayHost(context->window());
}

void OverlayHost::open(OverlayDialog *dialog) {
    // Only the first dialog records the outside focus; for later ones the focus lies in the dialog
    // below, whose layer remembers it.
    if (_layers.isEmpty()) {
        _focusBefore = QApplication::focusWidget();
        qApp->installEventFilter(this);
    }
    auto *layer = new OverlayLayer(this, dialog);
    _layers.append(layer);
    // With the layer as context, the connection disappears when the layer does.
    connect(dialog, &OverlayDialog::finished, layer, [this, layer] { _remove(layer); });
    _fitToWindow();
    layer->setGeometry(rect());
    show();
    raise();
    layer->show();
    layer->raise();
    // Placed before it is shown, so the dialog doesn't appear at an old position. Focus comes last
    // because only visible controls can take it.
    layer->place();
    dialog->show();
    // Focus goes into the dialog (its first control), else the layer.
    layer->focusInside();
}

namespace {

// Resumes the awaiting coroutine inside the dialog's finished signal, before
// the dialog and its layer are deleted.
struct DialogResult {
    QPointer<OverlayDialog> dialog;
    int result = OverlayDialog::kRejected;
    QMetaObject::Connection connection;

    // finished is emitted once, so waiting for a dialog that is gone or has already ended would
    // never complete.
    bool await_ready() const noexcept { return !dialog || dialog->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        connection = QObject::connect(dialog, &OverlayDialog::finished, [this, handle](int value) {
            // Disconnected before resuming, and resume() stays the last step: the coroutine may
            // run to its end and destroy this object, so no member may be used after it.
            QObject::disconnect(connection);
            result = value;
            handle.resume();
        });
    }
    int await_resume() const {
        // The dialog's own result also covers the case where no wait was needed; the stored value
        // serves when the dialog no longer exists.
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
            // The cast holds because open() appends nothing but OverlayLayers.
            return static_cast<OverlayLayer *>(it->data())->dialog();
        }
    }
    return nullptr;
}

bool OverlayHost::dismissTop() {
    for (auto it = _layers.crbegin(); it != _layers.crend(); ++it) {
        if (*it) {
            // Only the newest live layer is asked; if it refuses, the dialogs below aren't tried.
            return static_cast<OverlayLayer *>(it->data())->dismiss();
        }
    }
    return false;
}

void OverlayHost::_remove(QWidget *layer) {
    if (_closing) {
        return;
    }
    // The list is updated before hide(), because hiding can move the focus and the event filter
    // judges that move by the current top layer.
    _layers.removeAll(QPointer<QWidget>(layer));
    _layers.removeAll(QPointer<QWidget>());
    layer->hide();
    // This runs inside a signal of the dialog, which the layer owns, so deleting at once would
    // destroy the sender while it is still emitting.
    layer->deleteLater();
    if (_layers.isEmpty()) {
        qApp->removeEventFilter(this);
        hide();
        // Back to where the keyboard was before the first dialog opened.
        if (_focusBefore && _focusBefore->isVisible() && _focusBefore->isEnabled()) {
            _focusBefore->setFocus(Qt::PopupFocusReason);
        } else if (_focusBefore) {
            // Held while what the dialog did goes on (a key being saved):
            // the keyboard waits beside it, not on the navigation rail.
            FocusReturn::hold(_focusBefore);
        }
        _focusBefore.clear();
    } else if (_layers.constLast()) {
        // Also reached when a lower dialog ends first; the focus then simply stays with the top
        // one.
        static_cast<OverlayLayer *>(_layers.constLast().data())->focusInside();
    }
}

OverlayLayer *OverlayHost::_topLayer() const {
    for (auto it = _layers.crbegin(); it != _layers.crend(); ++it) {
        if (*it) {
            return static_cast<OverlayLayer *>(it->data());
        }
    }
    return nullptr;
}

bool OverlayHost::_isBehind(const QObject *object) const {
    const QWidget *widget = nullptr;
    if (object->isWidgetType()) {
        widget = static_cast<const QWidget *>(object);
    } else if (const auto *shortcut = qobject_cast<const QShortcut *>(object)) {
        // A shortcut is judged by its parent widget; with another kind of parent it isn't behind.
        widget = qobject_cast<const QWidget *>(shortcut->parent());
    } else if (const auto *action = qobject_cast<const QAction *>(object)) {
        // An action counts as behind when every widget showing it is.
        const QList<QObject *> shown = action->associatedObjects();
        // An action shown by no widget isn't behind, and one holder in the top dialog is enough to
        // keep it working.
        bool any = false;
        for (const QObject *holder : shown) {
            if (!holder->isWidgetType() || !_isBehind(holder)) {
                return false;
            }
            any = true;
        }
        return any;
    }
    // Popups such as menus and combo box lists are windows of their own, so those opened from a
    // dialog still work.
    if (widget == nullptr || widget->window() != window()) {
        return false;
    }
    OverlayLayer *top = _topLayer();
    if (top == nullptr) {
        return false;
    }
    for (const QWidget *ancestor = widget; ancestor != nullptr; ancestor = ancestor->parentWidget()) {
        if (ancestor == top) {
            return false;
        }
        // Another host's dialogs keep the keyboard by themselves.
        if (ancestor != this && qobject_cast<const OverlayHost *>(ancestor) != nullptr) {
            return false;
        }
    }
    // This includes widgets in lower dialogs, the host and the window itself.
    return true;
}

void OverlayHost::_fitToWindow() {
    if (parentWidget() != nullptr) {
        setGeometry(parentWidget()->rect());
        for (const QPointer<QWidget> &layer : std::as_const(_layers)) {
            if (layer) {
                // A changed size reaches the layer's resizeEvent(), which centres its dialog
                // again.
                layer->setGeometry(rect());
            }
        }
    }
}

bool OverlayHost::eventFilter(QObject *watched, QEvent *event) {
    if (!_layers.isEmpty()) {
        switch (event->type()) {
        case QEvent::FocusIn:
            // FocusIn isn't swallowed but answered by moving the focus back. The FocusIn this
            // causes lies inside the top layer and takes the other branch, so it doesn't loop.
            if (_isBehind(watched)) {
                // The keyboard stays in the open dialog.
                if (OverlayLayer *top = _topLayer()) {
                    top->focusInside();
                }
            } else if (OverlayLayer *top = _topLayer(); top != nullptr && watched->isWidgetType() &&
                                                         top->isAncestorOf(static_cast<QWidget *>(watched))) {
                top->noteFocus(static_cast<QWidget *>(watched));
            }
            break;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
            // Nothing behind the dialog takes a key, a shortcut or a click.
            if (_isBehind(watched)) {
                // True ends the event here. Types not listed, such as paint and mouse move, still
                // reach what is behind.
                return true;
            }
            break;
        default:
            break;
        }
    }
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        _fitToWindow();
    } else if (watched == parentWidget() && event->type() == QEvent::ChildAdded && isVisible()) {
        // New content added to the window stays below the dialogs.
        raise();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace vendrel
