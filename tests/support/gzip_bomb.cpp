/*
 * Produces a huge gzip stream cheaply by compressing one block of zeros and repeating the
 * compressed bytes. The deflate calls share one stream and must run in order: first block,
 * repeated block, finish. The checksum and length are then worked out for the full expanded size
 * without ever holding it in memory.
 */
#include "support/gzip_bomb.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <zlib.h>

namespace vendrel::test {

QByteArray gzipOfZeros(qint64 expandedBytes) {
    constexpr uInt kBlockBytes = 1024 * 1024;
    // Rounds up and gives at least one block: 0 or 1 byte makes one block, 1 MiB plus 1 byte makes
    // two.
    const qint64 blocks = std::max<qint64>(1, (expandedBytes + kBlockBytes - 1) / kBlockBytes);
    z_stream stream{};
    // Raw deflate; the gzip frame is written here, so that each block can be
    // compressed once and repeated.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("zlib cannot start a deflate stream.");
    }
    const std::vector<Bytef> zeros(kBlockBytes, 0);
    // Sized so that one deflate call can take the whole block and its flush marker; the lambda
    // calls deflate once and does not loop for more output.
    std::vector<Bytef> out(deflateBound(&stream, kBlockBytes) + 64);
    const auto deflated = [&](int flush, uInt inputBytes) {
        stream.next_in = const_cast<Bytef *>(zeros.data());
        stream.avail_in = inputBytes;
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int result = deflate(&stream, flush);
        if (result != Z_OK && result != Z_STREAM_END) {
            throw std::runtime_error("zlib cannot deflate.");
        }
        return QByteArray(reinterpret_cast<const char *>(out.data()),
                          static_cast<qsizetype>(out.size() - stream.avail_out));
    };
    // A full flush forgets the history, so every block after the first
    // compresses to the same bytes.
    const QByteArray first = deflated(Z_FULL_FLUSH, kBlockBytes);
    const QByteArray repeated = blocks > 1 ? deflated(Z_FULL_FLUSH, kBlockBytes) : QByteArray();
    // No input is left; this only emits the end of the deflate stream, which has to follow the
    // last repeated block.
    const QByteArray last = deflated(Z_FINISH, 0);
    deflateEnd(&stream);

    const uLong blockCrc = crc32(0L, zeros.data(), kBlockBytes);
    uLong crc = blockCrc;
    for (qint64 i = 1; i < blocks; ++i) {
        // Gives the checksum of the blocks so far followed by one more, from the two checksums
        // alone.
        crc = crc32_combine(crc, blockCrc, kBlockBytes);
    }
    // The gzip length field has 32 bits, so 5 GiB is recorded as 1 GiB.
    const quint32 size = static_cast<quint32>(static_cast<quint64>(blocks) * kBlockBytes); // modulo 2^32

    // The length is passed explicitly because the header contains zero bytes, at which a plain C
    // string would end.
    QByteArray gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
    gzip.reserve(10 + first.size() + repeated.size() * (blocks - 1) + last.size() + 8);
    gzip += first;
    for (qint64 i = 1; i < blocks; ++i) {
        gzip += repeated;
    }
    gzip += last;
    // The trailer is the checksum, then the length, each with its lowest byte first: 3 MiB
    // (0x00300000) is written as 00 00 30 00.
    for (const quint32 value : {static_cast<quint32>(crc), size}) {
        for (int shift = 0; shift < 32; shift += 8) {
            gzip += static_cast<char>((value >> shift) & 0xff);
        }
    }
    return gzip;
}

} // namespace vendrel::test
