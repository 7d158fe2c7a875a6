#include "services/serena/serena_log_slice_cache.h"

#include "utils/file_slice.h"

namespace vendrel {

void SerenaLogSliceCache::readFile(QByteArray &bytes, const QString &path, qint64 start, qint64 count) {
    readFileSliceInto(bytes, path, start, count);
    ++_fileReads;
    _bytesRead += bytes.size();
}

void SerenaLogSliceCache::keep(const QString &path, Slice slice) {
    slice.used = ++_uses;
    if (!_slices.contains(path) && _slices.size() >= kMaxFiles) {
        auto oldest = _slices.begin();
        for (auto it = _slices.begin(); it != _slices.end(); ++it) {
            if (it->used < oldest->used) {
                oldest = it;
            }
        }
        _slices.erase(oldest);
    }
    _slices.insert(path, std::move(slice));
}

QByteArray SerenaLogSliceCache::read(const QString &path, qint64 start, qint64 length) {
    if (length <= start) {
        return QByteArray();
    }
    const std::optional<FileIdentity> before = fileIdentity(path);
    const bool kept = before && before->size == length && length - start <= kMaxSliceBytes;
    auto known = _slices.find(path);
    if (kept && known != _slices.end() && known->identity == *before) {
        known->used = ++_uses;
        if (start == known->start) {
            return known->bytes;  // shared, not copied
        }
        if (start > known->start) {
            return known->bytes.sliced(start - known->start);
        }
        // Only the front that memory lacks is read.
        QByteArray front;
        readFile(front, path, start, known->start - start);
        if (front.size() == known->start - start && fileIdentity(path) == before) {
            known->bytes.prepend(front);
            known->start = start;
            return known->bytes;
        }
    }
    // The slice that this read replaces gives its memory when no reader
    // holds it any more: memory touched for the first time costs more than
    // reading a file's cached pages into it.
    const bool stale = known != _slices.end() && !(before && known->identity == *before);
    QByteArray bytes;
    if (known != _slices.end() && (kept || stale) && known->bytes.isDetached()) {
        bytes = std::move(known->bytes);
        _slices.erase(known);
        known = _slices.end();
    }
    readFile(bytes, path, start, length - start);
    // Kept only when the file stayed as it was measured while it was read.
    if (kept && bytes.size() == length - start && fileIdentity(path) == before) {
        keep(path, Slice{*before, start, bytes, 0});
    } else if (stale) {
        _slices.remove(path);
    }
    return bytes;
}

} // namespace vendrel
