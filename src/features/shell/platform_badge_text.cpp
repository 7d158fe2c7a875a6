/*
 * Builds the operating-system text of the navigation's badge. currentOsName formats what QSysInfo
 * reports, differently on Windows and elsewhere, and platformBadgeText puts the translated prefix
 * in front.
 */
#include "features/shell/platform_badge_text.h"

#include "ui_foundation/localized_text.h"

#include <QRegularExpression>
#include <QSysInfo>

namespace vendrel {

QString osVersionLabel(const QString &versionText) {
    const QString trimmed = versionText.trimmed();
    static const QRegularExpression number(QStringLiteral("\\d+(?:\\.\\d+){1,3}"));
    const QRegularExpressionMatch match = number.match(trimmed);
    return match.hasMatch() ? match.captured(0) : trimmed;
}

QString currentOsName() {
#ifdef Q_OS_WIN
    return QStringLiteral("Windows ") + osVersionLabel(QSysInfo::kernelVersion());
#else
    // "Linux Debian 12": the kernel's family, then the distribution and its
    // release.
    QString distribution = QSysInfo::productType().trimmed();
    if (!distribution.isEmpty()) {
        distribution[0] = distribution[0].toUpper();
    }
    const QString release = QSysInfo::productVersion().trimmed();
    // Qt answers "unknown" when it can't tell the version.
    if (!release.isEmpty() && release != QStringLiteral("unknown")) {
        distribution += QStringLiteral(" ") + release;
    }
    const QString kernel = QSysInfo::kernelType();
    if (kernel.compare(QStringLiteral("linux"), Qt::CaseInsensitive) == 0) {
        return distribution.isEmpty() ? QStringLiteral("Linux") : QStringLiteral("Linux ") + distribution;
    }
    // Outside Linux the kernel's name is just the fallback for an empty distribution name.
    return distribution.isEmpty() ? kernel : distribution;
#endif
}

QString platformBadgeText(const QObject *context) {
    // PlatformBadge::breakLines looks for this exact separator to break the line after the dot.
    return localizedText(context, QStringLiteral("crossPlatform")) + QStringLiteral(" · ") + currentOsName();
}

} // namespace vendrel
