// Content-defined chunking: where a file is cut into chunks. A cut depends
// only on the bytes just before it (a gear rolling hash), so an edit moves
// the cuts near it and no others, and the chunks of unchanged stretches keep
// their names across versions. The publisher cuts files with it and a
// device cuts its installed files with it to know which chunks it holds, so
// both sides must cut alike: the table, masks and sizes here are part of the
// repository format and never change within a format.
#ifndef ASSET_BUNDLE_REPOSITORY_CHUNKING_H
#define ASSET_BUNDLE_REPOSITORY_CHUNKING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ab_repository {

// Where a format cuts: every chunk but a file's last is `min` to `max`
// bytes; a last chunk is 1 to `max`. Past the minimum a cut falls on
// average after 2^mask_bits bytes of random content.
struct chunk_sizes {
    size_t min;
    unsigned mask_bits;
    size_t max;
};

constexpr bool operator==(const chunk_sizes &a, const chunk_sizes &b) {
    return a.min == b.min && a.mask_bits == b.mask_bits && a.max == b.max;
}
constexpr bool operator!=(const chunk_sizes &a, const chunk_sizes &b) { return !(a == b); }

// Format 2 (and the whole files of format 1, never cut): chunks average
// about 16 + 64 * (1 - e^-3.75) = 78 KiB (the maximum cuts the few longest).
constexpr chunk_sizes FORMAT_2_CHUNKS{16 * 1024, 16, 256 * 1024};
// Format 3 cuts about twice as often past the minimum, chunks averaging
// about 16 + 32 * (1 - e^-7.5) = 48 KiB: a small change costs the chunks
// around it, so smaller chunks cost fewer bytes per change, for more
// chunks (and longer chunk lists) per file.
constexpr chunk_sizes FORMAT_3_CHUNKS{16 * 1024, 15, 256 * 1024};

// The bounds of a chunk of every format, which a device checks chunk lists
// against and sizes its reads by.
constexpr size_t MIN_CHUNK = 16 * 1024;
constexpr size_t MAX_CHUNK = 256 * 1024;
static_assert(FORMAT_2_CHUNKS.min >= MIN_CHUNK && FORMAT_2_CHUNKS.max <= MAX_CHUNK, "bounds");
static_assert(FORMAT_3_CHUNKS.min >= MIN_CHUNK && FORMAT_3_CHUNKS.max <= MAX_CHUNK, "bounds");

// The sizes repository format `format` cuts files with (format 1's, which
// cuts none, are format 2's).
const chunk_sizes &chunk_sizes_of(uint32_t format);

// The length of the first chunk of `data` cut with `sizes`. `size` must be
// at least sizes.max unless `data` runs to the end of the file; the result
// is then at most `size`, and all of it when size <= sizes.min.
size_t chunk_length(const unsigned char *data, size_t size, const chunk_sizes &sizes);

// Reads the file open at `fd` from its start to its end, cuts it with
// chunk_length and `sizes`, and hands each chunk with its offset to
// `take`. False when a read fails (errno says why; *read_failed is then
// true) or when `take` returns false.
using take_chunk = std::function<bool(const std::string &chunk, uint64_t offset)>;
bool cut_file(int fd, const take_chunk &take, bool *read_failed, const chunk_sizes &sizes);

}  // namespace ab_repository

#endif
