#include "repository_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "digest.h"
#include "file_io.h"

namespace ab_publish {

using ab_repository::write_all;

namespace {

constexpr size_t copy_block = 1 << 20;

bool fail(std::string *why, const std::string &what, int error = 0) {
    if (why) *why = error ? what + ": " + strerror(error) : what;
    return false;
}

int open_regular(const std::string &path, struct stat *st) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Writes what `fill` produces into an exclusive temporary file in `dir`,
// syncs it and renames it to `name`.
template <typename Fill>
bool write_through_temporary(const std::string &dir, const std::string &name, unsigned mode,
                             Fill fill, std::string *why) {
    std::string temp = dir + "/." + name + ".XXXXXX";
    std::vector<char> buffer(temp.begin(), temp.end());
    buffer.push_back('\0');
    int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return fail(why, "cannot create a file in " + dir, errno);
    temp = buffer.data();
    std::string fill_why;
    bool ok = fchmod(fd, mode) == 0 && fill(fd, &fill_why) && fsync(fd) == 0;
    int error = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), (dir + "/" + name).c_str()) == 0) return true;
    if (ok) error = errno;
    unlink(temp.c_str());
    return fail(why, fill_why.empty() ? "cannot write " + dir + "/" + name : fill_why, error);
}

}  // namespace

bool read_whole_file(const std::string &path, size_t max_bytes, std::string *text,
                     std::string *why) {
    struct stat st {};
    int fd = open_regular(path, &st);
    if (fd < 0) return fail(why, errno == ENOENT ? "missing" : path, errno == ENOENT ? 0 : errno);
    bool ok = uint64_t(st.st_size) <= max_bytes;
    if (ok) {
        text->assign(size_t(st.st_size), '\0');
        ok = read(fd, text->data(), text->size()) == ssize_t(text->size());
    }
    close(fd);
    return ok ||
           fail(why, path + ": unreadable or larger than " + std::to_string(max_bytes) + " bytes");
}

bool create_new_file(const std::string &path, const std::string &text, unsigned mode,
                     std::string *why) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(why, path, errno);
    bool ok = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    int error = errno;
    ok = close(fd) == 0 && ok;
    if (ok) return true;
    unlink(path.c_str());
    return fail(why, path, error);
}

bool sync_directory(const std::string &dir, std::string *why) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(why, "cannot sync " + dir, errno);
    bool ok = fsync(fd) == 0;
    int error = errno;
    close(fd);
    return ok || fail(why, "cannot sync " + dir, error);
}

bool ensure_directory(const std::string &path, std::string *why) {
    if (mkdir(path.c_str(), 0755) == 0) return true;
    struct stat st {};
    if (errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return fail(why, "cannot make the directory " + path, errno == EEXIST ? ENOTDIR : errno);
}

bool hash_file(const std::string &path, std::string *sha256, uint64_t *size, std::string *why) {
    struct stat st {};
    int fd = open_regular(path, &st);
    if (fd < 0) return fail(why, path, errno);
    ab_repository::sha256_stream digest;
    std::vector<char> block(copy_block);
    ssize_t n;
    while ((n = read(fd, block.data(), block.size())) > 0) digest.update(block.data(), size_t(n));
    int error = errno;
    close(fd);
    if (n < 0) return fail(why, path, error);
    *size = digest.bytes();
    *sha256 = digest.finish();
    return true;
}

bool store_object(const std::string &objects_dir, const std::string &sha256, uint64_t size,
                  const std::string &path, const std::string &bytes, bool *written,
                  std::string *why) {
    *written = false;
    struct stat st {};
    std::string object = objects_dir + "/" + sha256;
    if (lstat(object.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == size)
        return true;
    auto fill = [&](int out, std::string *fill_why) {
        if (path.empty()) return write_all(out, bytes.data(), bytes.size());
        struct stat source_st {};
        int in = open_regular(path, &source_st);
        if (in < 0) return fail(fill_why, path, errno);
        std::vector<char> block(copy_block);
        ab_repository::sha256_stream digest;
        ssize_t n = 0;
        bool ok = true;
        while (ok && (n = read(in, block.data(), block.size())) > 0) {
            digest.update(block.data(), size_t(n));
            ok = write_all(out, block.data(), size_t(n));
        }
        ok = ok && n == 0;
        close(in);
        // The file changed between hashing and copying: its object would lie.
        if (ok && (digest.bytes() != size || digest.finish() != sha256))
            return fail(fill_why, path + " changed while it was published");
        return ok;
    };
    if (!write_through_temporary(objects_dir, sha256, 0644, fill, why)) return false;
    *written = true;
    return true;
}

repository_lock::~repository_lock() {
    if (fd_ >= 0) close(fd_);
}

bool repository_lock::acquire(const std::string &dir, std::string *why) {
    std::string path = dir + "/.publish.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(why, path, errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(fd);
        return fail(why, error == EWOULDBLOCK ? "another run is publishing to " + dir : path,
                    error == EWOULDBLOCK ? 0 : error);
    }
    fd_ = fd;
    return true;
}

}  // namespace ab_publish
