/*
 * Repeats write and pread until the whole count is done, a signal merely causing another try.
 */
#include "file_io.h"

#include <errno.h>
#include <unistd.h>

namespace ab_repository {

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

ssize_t read_at(int fd, char *data, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, data + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Bytes already read are given up on an error; a short count therefore means the end of
        // the file, which cut_file relies on.
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

}  // namespace ab_repository
