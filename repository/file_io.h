// Whole reads and writes on a file descriptor, through short counts and
// EINTR: the chunk assembly's and the publisher's.
#ifndef ASSET_BUNDLE_REPOSITORY_FILE_IO_H
#define ASSET_BUNDLE_REPOSITORY_FILE_IO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ab_repository {

// Writes all `size` bytes; false on an error (errno says which).
bool write_all(int fd, const char *data, size_t size);

// Reads up to `size` bytes at `offset`, fewer only at the end of the file:
// the count read, or -1 (errno says why).
ssize_t read_at(int fd, char *data, size_t size, uint64_t offset);

}  // namespace ab_repository

#endif
