/*
 * Parses small JSON texts in place and hands larger ones to a worker thread.
 */
#include "utils/json_reading.h"

#include "utils/worker_thread.h"

#include <utility>

namespace vendrel {

QCoro::Task<Json> parseJsonOffLoop(QByteArray utf8) {
    if (utf8.size() <= kJsonOnLoopBytes) {
        co_return parseJson(utf8);
    }
    // The closure takes over the bytes the worker reads.
    auto read = [bytes = std::move(utf8)]() { return parseJson(bytes); };
    Json document = co_await onWorkerThread(std::move(read));
    co_return document;
}

} // namespace vendrel
