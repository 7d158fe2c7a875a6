#pragma once

#include <QTimer>
#include <QWidget>

class QLabel;

namespace vendrel {

// The short message at the bottom of a window that hides by itself. One per
// window: a new message replaces the one shown.
class Toast : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDefaultDurationMs = 4000;

    // Shows text (plain) at the bottom of the context's window.
    static Toast *show(QWidget *context, const QString &text, int durationMs = kDefaultDurationMs);
    // The toast of the context's window, if one was ever shown.
    static Toast *of(QWidget *context);

    QString text() const;
    bool isShowing() const { return isVisible(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit Toast(QWidget *window);
    void _place();

    QLabel *_label;
    QTimer _hideTimer;
};

} // namespace vendrel
