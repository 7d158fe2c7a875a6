#pragma once

#include <QFrame>

class QLabel;

namespace vendrel {

class AppActionButton;
class AppController;

// The card above the project list: runtime control is on, with Start all
// and Stop all for the managed projects.
class OwnershipStrip : public QFrame {
    Q_OBJECT
public:
    explicit OwnershipStrip(AppController *controller, QWidget *parent = nullptr);

    void sync();

    AppActionButton *startAllButton() const { return _startAll; }
    AppActionButton *stopAllButton() const { return _stopAll; }
    QLabel *detailLabel() const { return _detail; }

private:
    AppController *_controller;
    QLabel *_detail;
    AppActionButton *_startAll;
    AppActionButton *_stopAll;
};

} // namespace vendrel
