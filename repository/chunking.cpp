#include "chunking.h"

#include <array>

#include "file_io.h"
#include "metadata.h"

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
// 64 bytes. A cut falls where its top `bits` bits are zero: once in 2^bits
// bytes of random content. One mask for every length (no stricter mask
// before the average, as some chunkers use): after an edit the cuts fall
// back in step with the old ones sooner, which the download measurement
// confirmed.
uint64_t cut_mask(unsigned bits) { return ((uint64_t(1) << bits) - 1) << (64 - bits); }

}  // namespace

const chunk_sizes &chunk_sizes_of(uint32_t format) {
    return format == FORMAT_PAGED ? FORMAT_3_CHUNKS : FORMAT_2_CHUNKS;
}

size_t chunk_length(const unsigned char *data, size_t size, const chunk_sizes &sizes) {
    if (size <= sizes.min) return size;
    size_t end = size < sizes.max ? size : sizes.max;
    const uint64_t mask = cut_mask(sizes.mask_bits);
    uint64_t hash = 0;
    for (size_t i = sizes.min; i < end; ++i) {
        hash = (hash << 1) + gear[data[i]];
        if ((hash & mask) == 0) return i + 1;
    }
    return end;
}

bool cut_file(int fd, const take_chunk &take, bool *read_failed, const chunk_sizes &sizes) {
    *read_failed = false;
    // Holds at least sizes.max bytes past each cut, as chunk_length needs,
    // or all that is left of the file.
    std::string buffer;
    size_t start = 0;
    uint64_t offset = 0;  // of buffer[start] in the file
    bool at_end = false;
    for (;;) {
        if (!at_end && buffer.size() - start < sizes.max) {
            buffer.erase(0, start);
            start = 0;
            size_t had = buffer.size();
            buffer.resize(4 * sizes.max);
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
                                     buffer.size() - start, sizes);
        if (!take(buffer.substr(start, length), offset)) return false;
        start += length;
        offset += length;
    }
}

}  // namespace ab_repository
