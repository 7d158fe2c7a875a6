/*
 * Turns the caller's text into a URL, passes it to the desktop's handler and raises a StateError
 * for blank text or a refusal.
 */
#include "services/processes/shell_service.h"

#include "core/errors.h"

#include <QDesktopServices>
#include <QFileInfo>

namespace vendrel {

QUrl ShellService::targetUrl(const QString &target) {
    const QString trimmed = target.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
        !url.host().isEmpty()) {
        return url;
    }
    if (url.isValid() && scheme == QLatin1String("file")) {
        return url;
    }
    return QUrl::fromLocalFile(QFileInfo(target).absoluteFilePath());
}

QCoro::Task<void> ShellService::_open(QString target) const {
    if (target.trimmed().isEmpty()) {
        throw StateError(QStringLiteral("Nothing to open."));
    }
    const QUrl url = targetUrl(target);
    if (!QDesktopServices::openUrl(url)) {
        throw StateError("Could not open " + target + ".");
    }
    co_return;
}

} // namespace vendrel
