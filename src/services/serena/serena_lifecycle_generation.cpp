/*
 * Compares a marker file in the data directory with the generation built into the program, and
 * rewrites it once a refresh is done.
 */
#include "services/serena/serena_lifecycle_generation.h"

#include "core/storage/atomic_file.h"

#include <exception>
#include <optional>

namespace vendrel {

QString serenaLifecycleGenerationMarkerPath(const AppPaths &paths) {
    return paths.filePath(QStringLiteral("serena_lifecycle_runtime_generation.txt"));
}

QCoro::Task<bool> isSerenaLifecycleRuntimeRefreshRequired(AppPaths paths) {
    co_await paths.ensureCreated();
    std::optional<QByteArray> marker;
    try {
        marker = readFileIfExists(serenaLifecycleGenerationMarkerPath(paths));
    } catch (const std::exception &) {
        // A marker that cannot be read counts as out of date: one restart too many beats servers
        // left on old tools.
        co_return true;
    }
    if (!marker) {
        co_return true;
    }
    // Trimming drops the line feed that the write below appends.
    co_return QString::fromUtf8(*marker).trimmed() != QLatin1String(kSerenaLifecycleGeneration);
}

QCoro::Task<void> markSerenaLifecycleRuntimeRefreshed(AppPaths paths) {
    co_await paths.ensureCreated();
    writePrivateFileAtomically(serenaLifecycleGenerationMarkerPath(paths),
                               QByteArray(kSerenaLifecycleGeneration) + '\n');
}

} // namespace vendrel
