/*
 * Looks up texts through the localisation scope of a QObject and joins finished sentences, taking
 * the spacing from the mark that ends each one.
 */
#include "ui_foundation/localized_text.h"

#include <QObject>

#include "ui_foundation/app_localizations.h"

namespace vendrel {
QString localizedText(const QObject *context, const QString &key, const LocalizedValues &values) {
    return AppLocalizations::of(context).t(key, values);
}

namespace {

// CJK punctuation and the full-width forms carry their own spacing.
bool isFullWidthMark(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFF65);
}

} // namespace

QString joinLocalizedSentences(const QStringList &sentences) {
    QString joined;
    for (const QString &sentence : sentences) {
        const QString trimmed = sentence.trimmed();
        // A blank sentence adds neither text nor a space, so an empty optional part leaves no
        // double gap.
        if (trimmed.isEmpty()) {
            continue;
        }
        // Only the end of the text so far decides: "好。" and "Next." give "好。Next.", "Done." and
        // "Next." give "Done. Next.".
        if (!joined.isEmpty() && !isFullWidthMark(joined.back())) {
            joined += QLatin1Char(' ');
        }
        joined += trimmed;
    }
    return joined;
}

void setLocalizationScope(QObject *root, AppLanguage language) {
    AppLocalizations::setScopeLanguage(root, language);
}

AppLanguage localizationLanguage(const QObject *context) {
    return AppLocalizations::of(context).language();
}

} // namespace vendrel
