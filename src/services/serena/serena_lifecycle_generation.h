#pragma once

#include "core/storage/app_paths.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace vendrel {

// The generation of the lifecycle tool set. Running Serena servers are
// restarted once whenever it changes, so the AI client sees the current set.
inline constexpr const char *kSerenaLifecycleGeneration = "chatgpt-lifecycle-v5";

// serena_lifecycle_runtime_generation.txt in the data directory.
QString serenaLifecycleGenerationMarkerPath(const AppPaths &paths);

// True when the marker is missing, unreadable or holds (trimmed) anything but
// the current generation. Only the creation of the data directory raises.
QCoro::Task<bool> isSerenaLifecycleRuntimeRefreshRequired(AppPaths paths);

// Writes the current generation and "\n" to the marker; raises when the
// write fails.
QCoro::Task<void> markSerenaLifecycleRuntimeRefreshed(AppPaths paths);

} // namespace vendrel
