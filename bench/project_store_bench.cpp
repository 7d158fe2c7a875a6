// Reading and writing projects.json at the lengths a user reaches: 1,275
// projects of ordinary size (just past the old 1 MiB), 5,000 (what the
// window is built for), 10,000, and a list of exactly the store's limit.
// For each: the file's size, the time of encoding the list, of a save
// (encoding, writing and flushing the file to disk), of the first load after a
// start (the list decoded off the event loop) and of a later load of the
// same bytes (the refresh's), each with the longest time the event loop was
// kept from its events meanwhile; the goal is a gap well within a frame
// (16 ms) at every length. A list one byte past the limit is refused.

#include "core/storage/app_paths.h"
#include "services/settings/project_store.h"

#include "bench_support.h"
#include "support/ordinary_projects.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

using namespace vendrel;

namespace {

struct Timed {
    double ms = 0;
    double gapMs = 0;
};

// The task is made inside the measure: it runs from its start on.
template <typename T, typename Start>
Timed timed(Start start, T *result) {
    bench::LoopGapMeter gaps(1);
    QElapsedTimer clock;
    clock.start();
    T value = bench::run(start());
    Timed t{clock.nsecsElapsed() / 1e6, gaps.longestMs()};
    if (result != nullptr) {
        *result = std::move(value);
    }
    return t;
}

// The refusal of the save, or "" when it was saved.
QCoro::Task<QString> saved(const ProjectStore &store, QList<ProjectProfile> projects) {
    try {
        co_await store.save(std::move(projects));
    } catch (const std::exception &error) {
        co_return QString::fromUtf8(error.what());
    }
    co_return QString();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    qputenv("APPDATA", QFile::encodeName(folder.path()));
    const AppPaths paths = AppPaths::current();

    std::printf("%-22s %11s %9s %10s %9s %9s %10s %9s %10s %9s\n", "list", "bytes", "projects", "encode ms",
                "save ms", "gap ms", "first ms", "gap ms", "later ms", "gap ms");
    struct Length {
        const char *what;
        QList<ProjectProfile> projects;
    } lengths[] = {
        {"1,275 projects", test::ordinaryProjects(1275)},
        {"5,000 projects", test::ordinaryProjects(5000)},
        {"10,000 projects", test::ordinaryProjects(10000)},
        {"at the limit", test::ordinaryProjectsOfBytes(kMaximumProjectListBytes)},
    };
    for (const Length &length : lengths) {
        QElapsedTimer encoding;
        encoding.start();
        const qint64 encoded = ProjectStore::encode(length.projects).size();
        const double encodeMs = encoding.nsecsElapsed() / 1e6;
        (void)encoded;
        QString refusal;
        const Timed save = timed([&] { return saved(ProjectStore(paths), length.projects); }, &refusal);
        const qint64 bytes = QFileInfo(paths.projectsFile()).size();
        // A new store: its first load decodes the file, as at a start.
        ProjectStore store(paths);
        QList<ProjectProfile> first;
        const Timed firstLoad = timed([&] { return store.load(); }, &first);
        QList<ProjectProfile> later;
        const Timed laterLoad = timed([&] { return store.load(); }, &later);
        std::printf("%-22s %11lld %9lld %10.1f %9.1f %9.1f %10.1f %9.1f %10.1f %9.1f%s\n", length.what,
                    static_cast<long long>(bytes), static_cast<long long>(first.size()), encodeMs, save.ms, save.gapMs,
                    firstLoad.ms, firstLoad.gapMs, laterLoad.ms, laterLoad.gapMs,
                    refusal.isEmpty() && first.size() == length.projects.size() && later.size() == first.size()
                        ? ""
                        : "  LOST");
    }

    // One byte more is refused, and the file stays as it was.
    const QByteArray before = [&] {
        QFile file(paths.projectsFile());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    const QString refusal =
        bench::run(saved(ProjectStore(paths), test::ordinaryProjectsOfBytes(kMaximumProjectListBytes + 1)));
    QFile file(paths.projectsFile());
    file.open(QIODevice::ReadOnly);
    std::printf("one byte past the limit: \"%s\"; file %s\n", qPrintable(refusal),
                file.readAll() == before ? "unchanged" : "CHANGED");
    return 0;
}
