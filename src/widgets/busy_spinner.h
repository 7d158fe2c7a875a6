#pragma once

#include <QTimer>
#include <QWidget>

namespace vendrel {

// An indeterminate circular progress indicator in the primary colour. It
// turns only while shown and while motion is enabled.
class BusySpinner : public QWidget {
    Q_OBJECT
public:
    explicit BusySpinner(int size = 20, QWidget *parent = nullptr);

    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int _size;
    int _angle = 0;
    QTimer _timer;
};

} // namespace vendrel
