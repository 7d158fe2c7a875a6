#include "services/settings/project_store.h"

#include "core/errors.h"
#include "core/storage/atomic_file.h"

#include <QDir>

namespace vendrel {

namespace {

bool isFileNameHazard(QChar c) {
    switch (c.unicode()) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
        return true;
    default:
        return c.unicode() < 0x20;
    }
}

QString sanitizeFileNamePart(QString text) {
    for (QChar &c : text) {
        if (isFileNameHazard(c)) {
            c = QLatin1Char('_');
        }
    }
    return text.trimmed();
}

} // namespace

QCoro::Task<QList<ProjectProfile>> ProjectStore::load() const {
    const AppPaths paths = _paths;
    co_await paths.ensureCreated();
    const QString file = paths.projectsFile();
    const std::optional<QByteArray> data =
        readFileRecoveringTemporary(file, [](const QByteArray &bytes) { return tryParseJson(bytes).has_value(); });
    QList<ProjectProfile> profiles;
    if (!data) {
        co_return profiles;
    }
    Json document;
    try {
        document = parseJson(*data);
    } catch (const JsonFormatError &error) {
        throw JsonFormatError(QStringLiteral("The project list %1 could not be read: %2 The file was left unchanged.")
                                  .arg(QDir::toNativeSeparators(file), errorText(error)));
    }
    if (!document.is_array()) {
        co_return profiles;
    }
    profiles.reserve(static_cast<qsizetype>(document.size()));
    for (const Json &element : document) {
        if (element.is_object()) {
            profiles.append(ProjectProfile::fromJson(element));
        }
    }
    co_return profiles;
}

QByteArray ProjectStore::encode(const QList<ProjectProfile> &profiles) {
    Json array = Json::array();
    for (const ProjectProfile &profile : profiles) {
        array.push_back(profile.toJson());
    }
    return dumpJson(array, 2);
}

QCoro::Task<void> ProjectStore::save(QList<ProjectProfile> profiles) const {
    const AppPaths paths = _paths;
    co_await paths.ensureCreated();
    writePrivateFileAtomically(paths.projectsFile(), encode(profiles));
}

QString ProjectStore::getLogFile(const ProjectProfile &profile) const {
    ++_logFilesNamed;
    QString name = sanitizeFileNamePart(profile.name());
    QString id = profile.id();
    id.remove(QLatin1Char('-'));
    id = sanitizeFileNamePart(id);
    if (name.isEmpty()) {
        name = QStringLiteral("project");
    }
    if (id.isEmpty()) {
        id = QStringLiteral("runtime");
    }
    return _paths.logsDirectory() + "/" + name + "-" + id + ".log";
}

} // namespace vendrel
