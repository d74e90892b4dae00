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

// Every chunk but a file's last is MIN_CHUNK to MAX_CHUNK bytes; a last
// chunk is 1 to MAX_CHUNK. Past the minimum a cut falls on average after
// AVERAGE_CHUNK bytes of random content, so such chunks average about
// 16 + 64 * (1 - e^-3.75) = 78 KiB (the maximum cuts the few longest).
constexpr size_t MIN_CHUNK = 16 * 1024;
constexpr size_t AVERAGE_CHUNK = 64 * 1024;
constexpr size_t MAX_CHUNK = 256 * 1024;

// The length of the first chunk of `data`. `size` must be at least
// MAX_CHUNK unless `data` runs to the end of the file; the result is then
// at most `size`, and all of it when size <= MIN_CHUNK.
size_t chunk_length(const unsigned char *data, size_t size);

// Reads the file open at `fd` from its start to its end, cuts it with
// chunk_length, and hands each chunk with its offset to `take`. False when
// a read fails (errno says why; *read_failed is then true) or when `take`
// returns false.
using take_chunk = std::function<bool(const std::string &chunk, uint64_t offset)>;
bool cut_file(int fd, const take_chunk &take, bool *read_failed);

}  // namespace ab_repository

#endif
