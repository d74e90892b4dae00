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
// 64 bytes. A cut falls where its top 16 bits are zero: once in 64 KiB of
// random content. One mask for every length (no stricter mask before the
// average, as some chunkers use): after an edit the cuts fall back in step
// with the old ones sooner, which the download measurement confirmed.
constexpr uint64_t cut_mask = ((uint64_t(1) << 16) - 1) << 48;
static_assert(uint64_t(1) << 16 == AVERAGE_CHUNK, "one cut per AVERAGE_CHUNK bytes");

}  // namespace

size_t chunk_length(const unsigned char *data, size_t size) {
    if (size <= MIN_CHUNK) return size;
    size_t end = size < MAX_CHUNK ? size : MAX_CHUNK;
    uint64_t hash = 0;
    for (size_t i = MIN_CHUNK; i < end; ++i) {
        hash = (hash << 1) + gear[data[i]];
        if ((hash & cut_mask) == 0) return i + 1;
    }
    return end;
}

}  // namespace ab_repository
