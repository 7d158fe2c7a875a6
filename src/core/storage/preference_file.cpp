/*
 * Reads and writes a small JSON file that holds one text under one key. Reading turns a failure
 * into an unreadable result, while writing lets it reach the awaiting caller.
 */
#include "core/storage/preference_file.h"

#include "core/json.h"
#include "core/storage/atomic_file.h"

namespace vendrel {

PreferenceText readPreferenceText(const QString &path, const char *key) {
    try {
        const std::optional<QByteArray> data = readFileIfExists(path);
        if (!data) {
            return {};
        }
        const std::optional<Json> document = tryParseJson(*data);
        if (!document || !document->is_object()) {
            return {};
        }
        const Json *member = jsonMember(*document, key);
        if (member == nullptr) {
            // A missing key still counts as readable, so a caller can tell "nothing stored" from a
            // damaged file; a null member is no string and ends as unreadable.
            return {.readable = true, .value = std::nullopt};
        }
        if (!member->is_string()) {
            return {};
        }
        return {.readable = true, .value = fromStd(member->get<std::string>())};
    } catch (const std::exception &) {
        return {};
    }
}

QCoro::Task<void> writePreferenceText(AppPaths paths, QString fileName, QString key, QString value) {
    co_await paths.ensureCreated();
    Json object = Json::object();
    object[toStd(key)] = toStd(value);
    // Read back with readPreferenceText's limit.
    writeStateFileAtomically(paths.filePath(fileName), dumpJson(object), fileName);
}

} // namespace vendrel
