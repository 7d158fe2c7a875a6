#pragma once

// Counts the paint events one widget gets, or (watching the application)
// those of every widget of the program, with the class of each painted.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QStringList>

namespace vendrel::test {

class PaintCount : public QObject {
public:
    explicit PaintCount(QObject *watched = QCoreApplication::instance()) { watched->installEventFilter(this); }
    int count = 0;
    QStringList painted;  // the class of each widget painted

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint) {
            ++count;
            painted << QString::fromLatin1(watched->metaObject()->className());
        }
        return false;
    }
};

} // namespace vendrel::test
