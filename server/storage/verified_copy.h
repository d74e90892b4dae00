// Files checked against the size and SHA-256 that a signed list gives them,
// read whole to know: a kept object of the download area, or a file of a
// version on the device copied into a new one.
#ifndef ASSET_BUNDLE_SERVER_VERIFIED_COPY_H
#define ASSET_BUNDLE_SERVER_VERIFIED_COPY_H

#include <cstdint>
#include <string>

namespace ab_server {

// Whether `name` of `dir_fd` (not followed when it is a link) is a regular
// file of `size` bytes with the SHA-256 `sha256`, read whole to know.
bool file_is_verified(int dir_fd, const std::string &name, uint64_t size,
                      const std::string &sha256);

// Reads the open file `in` to its end, writing it to `out` on the way
// unless `out` is -1: true when it is a regular file of `size` bytes with
// the SHA-256 `sha256` and every write held.
bool copy_verified_fd(int in, int out, uint64_t size, const std::string &sha256);

// Copies the regular file `from` of `from_dir` (not followed when it is a
// link) to `part` of `to_dir`, checking on the way that it has `size`
// bytes and the SHA-256 `sha256`, syncs it and renames it to `final_name`.
// False (the part removed) when it does not match or cannot be read or
// written.
bool copy_verified_file(int from_dir, const std::string &from, int to_dir, const std::string &part,
                        const std::string &final_name, uint64_t size, const std::string &sha256);

}  // namespace ab_server

#endif
