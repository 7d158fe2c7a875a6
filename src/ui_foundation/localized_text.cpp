#include "ui_foundation/localized_text.h"

#include <QObject>

#include "ui_foundation/app_localizations.h"

namespace vendrel {
QString localizedText(const QObject *context, const QString &key, const LocalizedValues &values) {
    return AppLocalizations::of(context).t(key, values);
}

void setLocalizationScope(QObject *root, AppLanguage language) {
    AppLocalizations::setScopeLanguage(root, language);
}

AppLanguage localizationLanguage(const QObject *context) {
    return AppLocalizations::of(context).language();
}

} // namespace vendrel
