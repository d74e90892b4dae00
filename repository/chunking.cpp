#include "chunking.h"

#include <array>

#include "file_io.h"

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

bool cut_file(int fd, const take_chunk &take, bool *read_failed) {
    *read_failed = false;
    // Holds at least MAX_CHUNK bytes past each cut, as chunk_length needs,
    // or all that is left of the file.
    std::string buffer;
    size_t start = 0;
    uint64_t offset = 0;  // of buffer[start] in the file
    bool at_end = false;
    for (;;) {
        if (!at_end && buffer.size() - start < MAX_CHUNK) {
            buffer.erase(0, start);
            start = 0;
            size_t had = buffer.size();
            buffer.resize(4 * MAX_CHUNK);
            ssize_t n = read_at(fd, &buffer[had], buffer.size() - had, offset + had);
            if (n < 0) {
                *read_failed = true;
                return false;
            }
            at_end = size_t(n) < buffer.size() - had;
            buffer.resize(had + size_t(n));
        }
        if (start == buffer.size()) return true;
        size_t length = chunk_length(reinterpret_cast<const unsigned char *>(&buffer[start]),
                                     buffer.size() - start);
        if (!take(buffer.substr(start, length), offset)) return false;
        start += length;
        offset += length;
    }
}

}  // namespace ab_repository
