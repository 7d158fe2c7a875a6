/*
 * Swaps a scan's two default texts for localised ones.
 */
#include "widgets/tool_scan_text.h"

#include "models/environment_status.h"
#include "ui_foundation/localized_text.h"

namespace vendrel {

QString toolScanText(const QObject *context, const QString &stored) {
    // A default-built record supplies the texts to compare with, so they are not written out a
    // second time here.
    const ToolStatusData unread;
    if (stored == unread.version) {
        return localizedText(context, QStringLiteral("notDetected"));
    }
    if (stored == unread.message) {
        return localizedText(context, QStringLiteral("notScanned"));
    }
    return stored;
}

} // namespace vendrel
