#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace vendrel {

// One Serena language the pickers offer: its id and what the user reads.
struct ProjectLanguageOption {
    QString id;
    QString label;
};

// The 25 known languages, in the order they are offered.
const QList<ProjectLanguageOption> &projectLanguageOptions();
bool isKnownProjectLanguage(const QString &id);
// The label of a known id; the id itself for a custom one.
QString projectLanguageLabel(const QString &id);

// Trimmed and lower-cased.
QString normalizeProjectLanguageId(const QString &text);
// The known ids of the set in the known order, then the custom ids sorted.
QStringList orderedProjectLanguageIds(const QSet<QString> &ids);
// Only the known ids of the set, in the known order.
QStringList knownProjectLanguageIds(const QSet<QString> &ids);
// The ids typed into the custom field: split at commas and white space,
// normalised, and kept when made of a-z, 0-9, "_", "+" and "-" only.
QStringList parseCustomLanguageIds(const QString &text);

// A selection: none is auto-detect.
using ProjectLanguages = std::optional<QSet<QString>>;

} // namespace vendrel
