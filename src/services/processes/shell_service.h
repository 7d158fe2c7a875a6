#pragma once

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace vendrel {

// Hands a web address or a file to the desktop, which opens it with the
// user's browser or the file's default application. No shell is involved:
// the target is never parsed as a command line.
class ShellService {
public:
    // Completes once the desktop has accepted the target; raises a StateError
    // when it refuses it. Nothing waits for the opened application.
    QCoro::Task<void> _open(QString target) const;

    // What _open hands to the desktop: an http, https or file address as
    // written, anything else as a local file path (a path is never turned
    // into some other scheme's handler).
    static QUrl targetUrl(const QString &target);
};

} // namespace vendrel
