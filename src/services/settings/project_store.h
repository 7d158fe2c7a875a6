#pragma once

#include "core/storage/app_paths.h"
#include "models/project_profile.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

namespace vendrel {

// The managed projects in projects.json, and the name of each project's
// runtime log. Caches nothing: every call reads or writes the whole file.
class ProjectStore {
public:
    explicit ProjectStore(AppPaths paths) : _paths(std::move(paths)) {}

    const AppPaths &paths() const { return _paths; }

    // The projects in file order. A missing file gives none, unless a
    // complete projects.json.tmp was left by an interrupted save: that one
    // is moved into place and read. A document that is not an array gives
    // none; elements that are not objects are skipped. A file that cannot be
    // read or is not valid JSON raises an error naming the file, and the
    // file is left as it is.
    QCoro::Task<QList<ProjectProfile>> load() const;

    // Replaces projects.json with the list, two-space indented, through a
    // flushed temporary file renamed over the old one; a failed write leaves
    // the old file untouched.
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
    AppPaths _paths;
    mutable quint64 _logFilesNamed = 0;
};

} // namespace vendrel
