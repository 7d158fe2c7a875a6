/*
 * Tests name and value before use; an empty value passes, an empty name fails.
 */
#include "platform/environment_entries.h"

namespace vendrel {

bool isExpressibleEnvironmentEntry(const QString &key, const QString &value) {
    return !key.isEmpty() && !key.contains(u'=') && !key.contains(QChar(u'\0')) && !value.contains(QChar(u'\0'));
}

} // namespace vendrel
