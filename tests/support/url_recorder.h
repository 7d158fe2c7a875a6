#pragma once

// Stands in for the desktop's URL handlers, so that a test opens nothing
// for real and sees what would have been opened.

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

namespace vendrel::test {

class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

// Routes the usual schemes to a recorder for the life of the object.
struct HandlerScope {
    explicit HandlerScope(UrlRecorder *recorder) {
        for (const char *scheme : {"http", "https", "file", "javascript", "mailto"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), recorder, "open");
        }
    }
    ~HandlerScope() {
        for (const char *scheme : {"http", "https", "file", "javascript", "mailto"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }
    HandlerScope(const HandlerScope &) = delete;
    HandlerScope &operator=(const HandlerScope &) = delete;
};

} // namespace vendrel::test
