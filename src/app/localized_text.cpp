/*
 * Turns text keys into interface texts and keeps a language per object tree. The preprocessor
 * picks one of two bodies for the same three functions: with app/app_localizations.h present they
 * pass through to AppLocalizations, otherwise a small built-in English table answers. In that
 * second build the language is a dynamic property on the scope's root, found again by walking up
 * the parents, and it has no effect on the text returned.
 */
#include "app/localized_text.h"

#include <QObject>

#if __has_include("app/app_localizations.h")
#include "app/app_localizations.h"
#define VENDREL_HAVE_LOCALIZATION_TABLES 1
#endif

#include <QHash>

namespace vendrel {

#ifdef VENDREL_HAVE_LOCALIZATION_TABLES

QString localizedText(const QObject *context, const QString &key, const LocalizedValues &values) {
    return AppLocalizations::of(context).t(key, values);
}

void setLocalizationScope(QObject *root, AppLanguage language) {
    AppLocalizations::setScopeLanguage(root, language);
}

AppLanguage localizationLanguage(const QObject *context) {
    return AppLocalizations::of(context).language();
}

#else

// Until the tables are in place: the English texts of the keys the kit uses.
namespace {

const char *const kScopeProperty = "vendrelLanguage";

const QHash<QString, QString> &englishTexts() {
    static const QHash<QString, QString> texts{
        {QStringLiteral("checking"), QStringLiteral("Checking")},
        {QStringLiteral("ready"), QStringLiteral("Ready")},
        {QStringLiteral("connected"), QStringLiteral("Connected")},
        {QStringLiteral("aiActive"), QStringLiteral("AI Active")},
        {QStringLiteral("starting"), QStringLiteral("Starting")},
        {QStringLiteral("reconnecting"), QStringLiteral("Reconnecting")},
        {QStringLiteral("attention"), QStringLiteral("Attention")},
        {QStringLiteral("offline"), QStringLiteral("Offline")},
        {QStringLiteral("aiClientDefault"), QStringLiteral("AI client")},
        {QStringLiteral("presenceActiveDetail"), QStringLiteral("{client} · MCP activity {time}")},
        {QStringLiteral("presenceConnectedLast"), QStringLiteral("{client} connected · last activity {time}")},
        {QStringLiteral("presenceConnected"), QStringLiteral("{client} connected")},
        {QStringLiteral("presenceWaitingAi"), QStringLiteral("Waiting for AI client")},
        {QStringLiteral("presenceRestoring"), QStringLiteral("Restoring tunnel runtime")},
        {QStringLiteral("presenceStarting"), QStringLiteral("Starting tunnel runtime")},
        {QStringLiteral("presenceStopped"), QStringLiteral("Tunnel runtime stopped")},
        {QStringLiteral("overview"), QStringLiteral("Overview")},
        {QStringLiteral("cancel"), QStringLiteral("Cancel")},
    };
    return texts;
}

} // namespace

// An unknown key comes back as its own text. Values are filled in by name: "{client} connected"
// with client set to "Foo" gives "Foo connected", and a placeholder without a value stays as
// written. The replacements run one after another over the whole text, so a value that contains a
// later placeholder has it replaced too.
QString localizedText(const QObject *, const QString &key, const LocalizedValues &values) {
    QString text = englishTexts().value(key, key);
    for (const auto &[name, value] : values) {
        text.replace(QLatin1Char('{') + name + QLatin1Char('}'), value.toString());
    }
    return text;
}

void setLocalizationScope(QObject *root, AppLanguage language) {
    if (root != nullptr) {
        root->setProperty(kScopeProperty, static_cast<int>(language));
    }
}

AppLanguage localizationLanguage(const QObject *context) {
    // The search starts at the object itself and the nearest scope wins, so an inner one overrides
    // an outer one. A null context skips the loop and gives English.
    for (const QObject *object = context; object != nullptr; object = object->parent()) {
        const QVariant value = object->property(kScopeProperty);
        if (value.isValid()) {
            return static_cast<AppLanguage>(value.toInt());
        }
    }
    return AppLanguage::english;
}

#endif

} // namespace vendrel
