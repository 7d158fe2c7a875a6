#pragma once

#include "features/shell/shell_section.h"

#include <QWidget>

class QLabel;

namespace vendrel {

class AppController;
class EmptyPanel;

// Stands for a page that is not built yet: the section's title over an
// empty panel.
class PlaceholderPage : public QWidget {
    Q_OBJECT
public:
    PlaceholderPage(ShellSection section, AppController *controller, QWidget *parent = nullptr);

    ShellSection section() const { return _section; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void _retranslate();

    ShellSection _section;
    AppController *_controller;
    QLabel *_title;
    EmptyPanel *_panel;
};

} // namespace vendrel
