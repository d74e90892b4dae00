#include "chunking.h"

#include <array>

namespace ab_repository {

namespace {

// 256 pseudo-random words from splitmix64 with a fixed seed.
constexpr std::array<uint64_t, 256> make_gear_table() {
    std::array<uint64_t, 256> table{};
    uint64_t state = 0x61737365742d6263ull;  // fixed forever: the cuts depend on it
    for (uint64_t &word : table) {
        state += 0x9e3779b97f4a7c15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        word = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<uint64_t, 256> gear = make_gear_table();

// The hash shifts left by one per byte, so its top bits depend on the last
// 64 bytes. Before the average length a cut needs 18 zero bits (rarer),
// after it 14 (likelier): lengths gather around the average.
constexpr uint64_t strict_mask = ((uint64_t(1) << 18) - 1) << 46;
constexpr uint64_t loose_mask = ((uint64_t(1) << 14) - 1) << 50;

}  // namespace

size_t chunk_length(const unsigned char *data, size_t size) {
    if (size <= MIN_CHUNK) return size;
    size_t end = size < MAX_CHUNK ? size : MAX_CHUNK;
    size_t middle = end < AVERAGE_CHUNK ? end : AVERAGE_CHUNK;
    uint64_t hash = 0;
    size_t i = MIN_CHUNK;
    for (; i < middle; ++i) {
        hash = (hash << 1) + gear[data[i]];
        if ((hash & strict_mask) == 0) return i + 1;
    }
    for (; i < end; ++i) {
        hash = (hash << 1) + gear[data[i]];
        if ((hash & loose_mask) == 0) return i + 1;
    }
    return end;
}

}  // namespace ab_repository
