/*
 * Reads files whole and compares their byte count and SHA-256 with the expected values. The plain
 * check and the copy share one read loop, which hashes each chunk after writing it to the output,
 * if there is one. A copy is built under a part name and takes its final name only once the digest
 * matched and the sync succeeded.
 */
#include "storage/verified_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/fs.h"
#include "digest.h"

namespace ab_server {

bool copy_verified_fd(int in, int out, uint64_t size, const std::string &sha256) {
    ab_repository::sha256_stream digest;
    std::unique_ptr<char[]> chunk(new char[1 << 20]);
    uint64_t done = 0;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    for (;;) {
        ssize_t n = read(in, chunk.get(), 1 << 20);
        if (n < 0 && errno == EINTR) continue;
        // Refused before the chunk is written, so `out` never gets more than `size` bytes: with
        // size 10, a first read of 12 ends here.
        if (n < 0 || done + static_cast<uint64_t>(n) > size) return false;
        if (n == 0) break;
        if (out >= 0 && fs_write_all(out, chunk.get(), static_cast<size_t>(n)) != 0) return false;
        digest.update(chunk.get(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    return done == size && digest.finish() == sha256;
}

bool file_is_verified(int dir_fd, const std::string &name, uint64_t size,
                      const std::string &sha256) {
    unique_fd in(fs_open_read_at(dir_fd, name));
    return in.valid() && copy_verified_fd(in.get(), -1, size, sha256);
}

bool copy_verified_file(int from_dir, const std::string &from, int to_dir, const std::string &part,
                        const std::string &final_name, uint64_t size, const std::string &sha256) {
    unique_fd in(fs_open_read_at(from_dir, from));
    if (!in.valid()) return false;
    unique_fd out(fs_create_at(to_dir, part, O_WRONLY | O_TRUNC, 0600));
    if (!out.valid()) return false;
    if (copy_verified_fd(in.get(), out.get(), size, sha256) && fs_sync_fd(out.get()) == 0 &&
        fs_rename_at(to_dir, part, to_dir, final_name) == 0)
        return true;
    fs_unlink_at(to_dir, part);
    return false;
}

}  // namespace ab_server
