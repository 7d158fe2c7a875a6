#pragma once

#include <QWidget>

class QLabel;

namespace vendrel {

class SectionHeader;

// The window's frame. Until the navigation rail, top bar and pages are in
// place it shows the product's name over an empty page.
class ManagerShell : public QWidget {
    Q_OBJECT
public:
    explicit ManagerShell(QObject *controller, QWidget *parent = nullptr);

    QObject *controller() const { return _controller; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void _retranslate();

    QObject *_controller;
    QLabel *_title;
    QLabel *_subtitle;
};

} // namespace vendrel
