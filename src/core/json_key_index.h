#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vendrel {

// The positions of an object's members by their keys, for the JSON reader:
// open addressing over a table at most half full, with no allocation per
// key. The members are held by the caller, in order; the index holds only
// their positions. Keys are placed by a hash keyed afresh in every process,
// so no document can be made whose keys collide in it: an object of any
// keys costs time in proportion to their number.
class JsonKeyIndex {
public:
    // The position of the member whose key is that of the member at
    // `position`, which is the last one; it is indexed when its key is new
    // (then its own position is given). `keyAt(i)` gives the key of member i.
    template <typename KeyAt>
    std::size_t findOrAdd(std::size_t position, KeyAt keyAt) {
        if ((_count + 1) * 2 > _slots.size()) {
            grow(position, keyAt);
        }
        const std::string &key = keyAt(position);
        const std::size_t mask = _slots.size() - 1;
        std::size_t at = hash(key) & mask;
        while (_slots[at] != 0) {
            ++_probes;
            const std::size_t other = _slots[at] - 1;
            if (keyAt(other) == key) {
                return other;
            }
            at = (at + 1) & mask;
        }
        _slots[at] = position + 1;
        ++_count;
        return position;
    }

    // The occupied slots looked at so far, growth included: a measure of
    // the work the index did, in proportion to the keys when it works well.
    std::size_t probes() const { return _probes; }

    // SipHash-1-3 of the key under this process's random key.
    static std::size_t hash(const std::string &key);

private:
    // Members before `end` are all indexed and have keys of their own.
    template <typename KeyAt>
    void grow(std::size_t end, KeyAt keyAt) {
        _slots.assign(_slots.size() < 64 ? 64 : _slots.size() * 2, 0);
        const std::size_t mask = _slots.size() - 1;
        for (std::size_t i = 0; i < end; ++i) {
            std::size_t at = hash(keyAt(i)) & mask;
            while (_slots[at] != 0) {
                ++_probes;
                at = (at + 1) & mask;
            }
            _slots[at] = i + 1;
        }
        _count = end;
    }

    std::vector<std::size_t> _slots; // a position + 1, or 0 when free
    std::size_t _count = 0;
    std::size_t _probes = 0;
};

} // namespace vendrel
