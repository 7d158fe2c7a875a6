#pragma once

#include <QWidget>

namespace vendrel {

class AppController;
class ElidedLabel;
class IconLabel;

// The strip along the bottom of the shell: a sync icon while a command runs
// (an information icon otherwise), the controller's status message and the
// version.
class ShellStatusBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 32;

    explicit ShellStatusBar(AppController *controller, QWidget *parent = nullptr);

    void sync();

    IconLabel *icon() const { return _icon; }
    ElidedLabel *message() const { return _message; }
    ElidedLabel *version() const { return _version; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppController *_controller;
    IconLabel *_icon;
    ElidedLabel *_message;
    ElidedLabel *_version;
};

} // namespace vendrel
