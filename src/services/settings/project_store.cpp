#include "services/settings/project_store.h"

#include "core/errors.h"
#include "core/storage/atomic_file.h"
#include "utils/json_reading.h"
#include "utils/worker_thread.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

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

std::optional<QByteArray> readProjectList(const QString &file) {
    return readFileRecoveringTemporary(
        file, [](const QByteArray &bytes) { return tryParseJson(bytes).has_value(); }, kMaximumProjectListBytes);
}

// Touches nothing but its arguments: it may run on a worker thread.
QList<ProjectProfile> decodeProjectList(const QString &file, const QByteArray &data) {
    QList<ProjectProfile> profiles;
    Json document;
    try {
        document = parseJson(data);
    } catch (const JsonFormatError &error) {
        throw JsonFormatError(QStringLiteral("The project list %1 could not be read: %2 The file was left unchanged.")
                                  .arg(QDir::toNativeSeparators(file), errorText(error)));
    }
    if (!document.is_array()) {
        return profiles;
    }
    profiles.reserve(static_cast<qsizetype>(document.size()));
    for (const Json &element : document) {
        if (element.is_object()) {
            profiles.append(ProjectProfile::fromJson(element));
        }
    }
    return profiles;
}

// What a file's directory entry says of it: a replacement (a new file
// renamed over it) or a write in place changes it.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp &other) const {
        return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

FileStamp stampOf(const QString &file) {
    struct stat status {};
    FileStamp stamp;
    if (::stat(QFile::encodeName(file).constData(), &status) != 0) {
        return stamp;
    }
    stamp.exists = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modified = status.st_mtim;
    stamp.changed = status.st_ctim;
    return stamp;
}

// How often a long list is read on a worker thread and found saved or
// replaced meanwhile before it is read where it is asked for: a list read
// before a save is never given, a change made by a load and a save on it
// would undo that save.
constexpr int kReadAttempts = 3;

} // namespace

QCoro::Task<QList<ProjectProfile>> ProjectStore::load() const {
    const AppPaths paths = _paths;
    const std::shared_ptr<Decoded> decoded = _decoded;
    co_await paths.ensureCreated();
    const QString file = paths.projectsFile();
    for (int attempt = 1;; ++attempt) {
        const FileStamp stamp = stampOf(file);
        const std::shared_ptr<const Decoded::Entry> known = decoded->last;
        if (!stamp.exists || stamp.size <= kJsonOnLoopBytes || attempt > kReadAttempts) {
            // A short list (or a leftover temporary file to recover) is read
            // where it is asked for: well under a millisecond. So is a long
            // one saved again and again while it was read.
            std::optional<QByteArray> data = readProjectList(file);
            if (!data) {
                co_return QList<ProjectProfile>{};
            }
            if (!known || known->bytes != *data) {
                decoded->last =
                    std::make_shared<const Decoded::Entry>(Decoded::Entry{*data, decodeProjectList(file, *data)});
            }
            // A copy: co_return of a member would move it out of the entry.
            QList<ProjectProfile> profiles = decoded->last->profiles;
            co_return profiles;
        }
        // A long one is read and decoded on a worker thread, the event loop
        // running on. Callers change the list by a load and a save in one
        // step of the loop, so what load gives must be what the file holds
        // when it returns: a list saved or replaced meanwhile is read again.
        const quint64 generation = decoded->generation;
        auto read = [file, known]() -> std::shared_ptr<const Decoded::Entry> {
            std::optional<QByteArray> data = readProjectList(file);
            if (!data) {
                return nullptr;
            }
            if (known && known->bytes == *data) {
                return known;
            }
            QList<ProjectProfile> profiles = decodeProjectList(file, *data);
            return std::make_shared<Decoded::Entry>(Decoded::Entry{std::move(*data), std::move(profiles)});
        };
        std::shared_ptr<const Decoded::Entry> entry = co_await onWorkerThread(std::move(read));
        if (decoded->generation != generation || !(stampOf(file) == stamp)) {
            continue;
        }
        if (!entry) {
            co_return QList<ProjectProfile>{};
        }
        // Kept to answer the next load of the same bytes without decoding
        // them again: the refresh loads the list every few seconds.
        decoded->last = entry;
        QList<ProjectProfile> profiles = entry->profiles;
        co_return profiles;
    }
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
    // A list its own load would refuse is never written: the one on disk
    // stays as it is.
    const QByteArray encoded = encode(profiles);
    ++_decoded->generation;
    writeStateFileAtomically(paths.projectsFile(), encoded, QStringLiteral("The project list"),
                             kMaximumProjectListBytes);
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
