/*
 * Logs the failures of unawaited tasks in a category of their own, without added quotation marks.
 */
#include "core/background_task.h"

#include <QLoggingCategory>

namespace vendrel {

Q_LOGGING_CATEGORY(backgroundLog, "vendrel.background")

void logBackgroundFailure(const QString &context, const QString &error) {
    qCWarning(backgroundLog).noquote() << context << "failed:" << error;
}

} // namespace vendrel
