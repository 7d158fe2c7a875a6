#pragma once

#include "models/app_preferences.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <utility>

class QObject;

namespace vendrel {

// The kit's one road to the localisation tables: the text of a key in the
// language of the context's localisation scope (the root view marks its
// widget), with "{name}" placeholders replaced by the values in order.
using LocalizedValues = QList<std::pair<QString, QVariant>>;
QString localizedText(const QObject *context, const QString &key, const LocalizedValues &values = {});

// Sentences of the tables joined as their language writes them: a sentence
// ending in a full-width mark (Chinese 。！？) runs straight on, any other
// (English, Thai) is followed by one space.
QString joinLocalizedSentences(const QStringList &sentences);

// Marks root as the scope of a language; every widget below it reads that
// language's table.
void setLocalizationScope(QObject *root, AppLanguage language);
AppLanguage localizationLanguage(const QObject *context);

} // namespace vendrel
