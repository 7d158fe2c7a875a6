/*
 * Reduces a D-Bus value to a colour scheme in three steps: peel off variants, demarshal one more
 * level if needed, then map the number.
 */
#include "platform/system_color_scheme.h"

#include <QDBusArgument>
#include <QDBusVariant>

namespace vendrel {

std::optional<SystemColorScheme> colorSchemeFromPortalValue(const QVariant &value) {
    QVariant inner = value;
    // At most four layers come off here, so the work stays bounded however deeply the value was
    // nested.
    for (int depth = 0; depth < 4 && inner.canConvert<QDBusVariant>()
                        && inner.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth) {
        inner = inner.value<QDBusVariant>().variant();
    }
    if (inner.metaType() == QMetaType::fromType<QDBusArgument>()) {
        // A variant the bus left marshalled: one more level.
        const QDBusArgument argument = inner.value<QDBusArgument>();
        if (argument.currentType() == QDBusArgument::VariantType) {
            QDBusVariant nested;
            argument >> nested;
            inner = nested.variant();
        }
    }
    bool ok = false;
    const uint number = inner.toUInt(&ok);
    // QVariant converts the text "1" to the number 1, so strings are refused by type even when the
    // conversion succeeded.
    if (!ok || inner.metaType().id() == QMetaType::QString) {
        return std::nullopt;
    }
    switch (number) {
    case 0: return SystemColorScheme::noPreference;
    case 1: return SystemColorScheme::dark;
    case 2: return SystemColorScheme::light;
    default: return std::nullopt;
    }
}

} // namespace vendrel
