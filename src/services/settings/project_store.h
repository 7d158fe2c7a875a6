#pragma once

#include "core/storage/app_paths.h"
#include "models/project_profile.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vendrel {

// The largest projects.json read, and written: some 20,000 projects of
// ordinary size (about 820 bytes each). A longer list is decoded off the
// event loop.
inline constexpr qint64 kMaximumProjectListBytes = 16 * 1024 * 1024;

// The managed projects in projects.json, and the name of each project's
// runtime log. Every call reads or writes the whole file; only the list
// decoded from the bytes last read is kept, to be given again while the
// file holds the same bytes.
class ProjectStore {
public:
    explicit ProjectStore(AppPaths paths) : _paths(std::move(paths)) {}

    const AppPaths &paths() const { return _paths; }

    // The projects in file order, as the file holds them when the load
    // returns. A missing file gives none, unless a complete
    // projects.json.tmp was left by an interrupted save: that one is moved
    // into place and read. A document that is not an array gives
    // none; elements that are not objects are skipped. A file that cannot be
    // read, is larger than kMaximumProjectListBytes or is not valid JSON
    // raises an error naming the file, and the file is left as it is.
    QCoro::Task<QList<ProjectProfile>> load() const;

    // Replaces projects.json with the list, two-space indented, through a
    // flushed temporary file renamed over the old one; a failed write leaves
    // the old file untouched. A text larger than kMaximumProjectListBytes,
    // which load would refuse, is refused and not written.
    QCoro::Task<void> save(QList<ProjectProfile> profiles) const;

    // logs/<name>-<id>.log, with the characters that cannot appear in a file
    // name replaced by "_". Creates nothing.
    QString getLogFile(const ProjectProfile &profile) const;
    // How many log names this store has made: a test counts what a line
    // of a project's log costs.
    quint64 logFilesNamed() const { return _logFilesNamed; }

    // The two-space indented text that save writes.
    static QByteArray encode(const QList<ProjectProfile> &profiles);

private:
    struct Decoded {
        struct Entry {
            QByteArray bytes;
            QList<ProjectProfile> profiles;
        };
        // The bytes last read and their list.
        std::shared_ptr<const Entry> last;
        // Counts the saves made through this store.
        quint64 generation = 0;
    };

    AppPaths _paths;
    std::shared_ptr<Decoded> _decoded = std::make_shared<Decoded>();
    mutable quint64 _logFilesNamed = 0;
};

} // namespace vendrel
