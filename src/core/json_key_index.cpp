#include "core/json_key_index.h"

#include <QRandomGenerator>

#include <bit>
#include <cstdint>
#include <cstring>

namespace vendrel {

namespace {

// SipHash-1-3 over the key's bytes with a key drawn once per process: the
// documents come from outside, and a hash whose collisions can be worked
// out in advance would let a document of colliding keys cost time in
// proportion to the square of their number.
struct SipKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

const SipKey &processKey() {
    static const SipKey key = [] {
        QRandomGenerator *random = QRandomGenerator::system();
        return SipKey{random->generate64(), random->generate64()};
    }();
    return key;
}

inline std::uint64_t rotate(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotate(v1, 13);
        v1 ^= v0;
        v0 = rotate(v0, 32);
        v2 += v3;
        v3 = rotate(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotate(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotate(v1, 17);
        v1 ^= v2;
        v2 = rotate(v2, 32);
    }

    void absorb(std::uint64_t word) {
        v3 ^= word;
        round();
        v0 ^= word;
    }
};

std::uint64_t littleEndianWord(const unsigned char *bytes, std::size_t count) {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, bytes, count);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        }
    }
    return word;
}

std::uint64_t sipHash13(const void *data, std::size_t size, const SipKey &key) {
    SipState state{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
                   key.k1 ^ 0x7465646279746573ULL};
    const auto *bytes = static_cast<const unsigned char *>(data);
    const std::size_t whole = size - size % 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        state.absorb(littleEndianWord(bytes + at, 8));
    }
    state.absorb(littleEndianWord(bytes + whole, size % 8) | (static_cast<std::uint64_t>(size & 0xff) << 56));
    state.v2 ^= 0xff;
    state.round();
    state.round();
    state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

} // namespace

std::size_t JsonKeyIndex::hash(const std::string &key) {
    return static_cast<std::size_t>(sipHash13(key.data(), key.size(), processKey()));
}

} // namespace vendrel
