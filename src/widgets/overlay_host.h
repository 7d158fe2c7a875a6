#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace vendrel {

class OverlayLayer;

// The card of an in-window dialog. It ends with done(result); a dialog that
// is closed without a result (Esc, a click on the scrim, destruction) ends
// with kRejected.
class OverlayDialog : public QFrame {
    Q_OBJECT
public:
    static constexpr int kRejected = 0;
    static constexpr int kAccepted = 1;

    explicit OverlayDialog(QWidget *parent = nullptr);
    ~OverlayDialog() override;

    QVBoxLayout *contentLayout() const { return _layout; }
    // Whether Esc and a click outside close the dialog as Cancel does
    // (on by default).
    bool isDismissible() const { return _dismissible; }
    void setDismissible(bool dismissible) { _dismissible = dismissible; }
    void setPreferredWidth(int width) { _preferredWidth = width; }
    int preferredWidth() const { return _preferredWidth; }
    bool isFinished() const { return _finished; }
    std::optional<int> result() const { return _result; }

    void done(int result);
    void accept() { done(kAccepted); }
    void reject() { done(kRejected); }

    // What the user typed or chose here that closing without saving would
    // lose. While it says so, Cancel, Esc and a click outside ask before
    // they discard it; the question's title is the localisation key given.
    void setEditedInputCheck(std::function<bool()> hasEditedInput,
                             QString questionTitleKey = QStringLiteral("discardChangesTitle"));
    // Cancel: closes at once, or with edited input asks first, where "Keep
    // editing" leaves the dialog as it was.
    void cancelOrAsk();

    // The control that has the keyboard when the dialog opens; else its
    // first control.
    void setInitialFocus(QWidget *widget) { _initialFocus = widget; }
    QWidget *initialFocus() const { return _initialFocus; }
    // Places the open dialog again at the height its content now needs
    // (after a note or a field was shown or hidden in it).
    void fitToContent();

Q_SIGNALS:
    void finished(int result);

private:
    QVBoxLayout *_layout;
    bool _dismissible = true;
    bool _finished = false;
    bool _asking = false;
    std::optional<int> _result;
    int _preferredWidth = 520;
    std::function<bool()> _hasEditedInput;
    QString _questionTitleKey;
    QPointer<QWidget> _initialFocus;
};

// Hosts in-window dialogs over a window's content: each open dialog sits
// centred on its own scrim, the newest on top; Esc and a click on the top
// scrim dismiss the top dialog when it allows it. While a dialog is open it
// holds the keyboard: Tab and Shift+Tab go round its controls, and nothing
// behind it in the window takes focus, a key, a shortcut or a click. When the
// last dialog ends, focus goes back where it was. The host covers its window
// and is hidden while no dialog is open.
class OverlayHost : public QWidget {
    Q_OBJECT
public:
    // The least room kept between a dialog and the window's edges.
    static constexpr int kDialogMargin = 24;

    explicit OverlayHost(QWidget *window);
    // Ends the open dialogs (each tells its waiters) while the host still
    // keeps its list.
    ~OverlayHost() override;

    // The host of the window the context belongs to, created on first use.
    static OverlayHost *of(QWidget *context);

    // Shows the dialog (the host takes it) and completes with its result
    // once it has ended; the dialog is deleted afterwards.
    QCoro::Task<int> exec(OverlayDialog *dialog);
    // Shows the dialog without waiting for it.
    void open(OverlayDialog *dialog);

    int depth() const { return static_cast<int>(_layers.size()); }
    OverlayDialog *topDialog() const;
    // Dismisses the top dialog as Esc does; false when it cannot be dismissed.
    bool dismissTop();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class OverlayLayer;
    void _remove(QWidget *layer);
    void _fitToWindow();
    OverlayLayer *_topLayer() const;
    // Whether the object (a widget, or a shortcut or action shown by one) is
    // in this host's window but not in its top dialog.
    bool _isBehind(const QObject *object) const;

    QList<QPointer<QWidget>> _layers;
    QPointer<QWidget> _focusBefore;
    bool _closing = false;
};

} // namespace vendrel
