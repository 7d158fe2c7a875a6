/*
 * Turns a list of entries into the bytes of a zip or a gzip-compressed tar, written through
 * libarchive into one buffer sized up front. Each entry's header goes first, then a file's
 * content. A failure to open the writer or to write a header frees the libarchive objects and
 * throws std::runtime_error.
 */
#include "support/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <vector>

namespace vendrel::test {

QByteArray buildArchive(ArchiveFormat format, const QList<ArchiveEntry> &entries) {
    archive *writer = archive_write_new();
    if (format == ArchiveFormat::zip) {
        archive_write_set_format_zip(writer);
    } else {
        archive_write_set_format_pax_restricted(writer);
        archive_write_add_filter_gzip(writer);
    }
    // The memory writer cannot grow its buffer, so the room is reserved beforehand: files of 10
    // and 20 bytes give 1048576 + 1034 + 1044 = 1050654 bytes. Names, headers and padding use the
    // spare part.
    size_t capacity = 1024 * 1024;
    for (const ArchiveEntry &item : entries) {
        capacity += static_cast<size_t>(item.content.size()) + 1024;
    }
    std::vector<char> buffer(capacity);
    size_t used = 0;
    if (archive_write_open_memory(writer, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
        archive_write_free(writer);
        throw std::runtime_error("Cannot open the archive writer.");
    }
    for (const ArchiveEntry &item : entries) {
        archive_entry *entry = archive_entry_new();
        const QByteArray name = item.name.toUtf8();
        archive_entry_set_pathname(entry, name.constData());
        archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
        archive_entry_set_mtime(entry, 1700000000, 0);
        const QByteArray target = item.linkTarget.toUtf8();
        switch (item.kind) {
        case ArchiveEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size belongs to the header, so it must be set before archive_write_header().
            archive_entry_set_size(entry, item.content.size());
            break;
        case ArchiveEntry::Kind::directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_size(entry, 0);
            break;
        case ArchiveEntry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, target.constData());
            archive_entry_set_size(entry, 0);
            break;
        case ArchiveEntry::Kind::hardlink:
            // The link target is what makes this a hard link; the entry itself stays a regular
            // file without data.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, target.constData());
            archive_entry_set_size(entry, 0);
            break;
        }
        if (archive_write_header(writer, entry) != ARCHIVE_OK) {
            const std::string error = archive_error_string(writer) ? archive_error_string(writer) : "unknown";
            archive_entry_free(entry);
            archive_write_free(writer);
            throw std::runtime_error("Cannot write an archive entry: " + error);
        }
        // An empty file is complete with its header, and content given to a directory or link is
        // ignored.
        if (item.kind == ArchiveEntry::Kind::file && !item.content.isEmpty()) {
            archive_write_data(writer, item.content.constData(), static_cast<size_t>(item.content.size()));
        }
        archive_entry_free(entry);
    }
    // Closing flushes the compressor and writes the archive's trailer, so the value of used is
    // final only afterwards.
    archive_write_close(writer);
    archive_write_free(writer);
    return QByteArray(buffer.data(), static_cast<qsizetype>(used));
}

} // namespace vendrel::test
