#include "storage/staging.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/fs.h"
#include "storage/layout.h"
#include "base/log.h"

namespace ab_server {

namespace {

// One copy of a version. A copy ends either with an error (errno) or with
// the source refused by the content rules (`refusal` says why).
struct copy_job {
    const content_limits &limits;
    const staging_progress &copied;
    content_tally tally;
    std::vector<std::string> links;  // the links of the copy, relative to its top
    std::string refusal;
    std::vector<char> buffer;  // for filesystems that cannot copy a range themselves
};

int refuse(copy_job &job, const std::string &why) {
    job.refusal = why;
    return -1;
}

}  // namespace

int copy_file_range_of(int in, int out, off_t offset, off_t length, std::vector<char> *buffer) {
    off_t end = offset + length;
    bool ranges = true;
    while (offset < end) {
        size_t want = static_cast<size_t>(end - offset);
        ssize_t n;
        if (ranges) {
            loff_t from = offset, to = offset;
            n = copy_file_range(in, &from, out, &to, want, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                ranges = false;
                continue;
            }
        } else {
            if (buffer->empty()) buffer->resize(1 << 20);
            n = pread(in, buffer->data(), std::min(want, buffer->size()), offset);
            if (n > 0) {
                // A short write (the file system filling up) goes on from
                // where it stopped, so that the error it ends in is the one
                // reported, not an earlier errno.
                ssize_t written = pwrite(out, buffer->data(), static_cast<size_t>(n), offset);
                if (written < 0 && errno == EINTR) continue;
                if (written < 0) return -1;
                if (written == 0) {
                    errno = ENOSPC;
                    return -1;
                }
                n = written;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;  // the source got shorter while being copied
        offset += n;
    }
    return 0;
}

namespace {

// Copies the data of `in` (`st` from its fstat), leaving its holes holes.
int copy_data(int in, int out, const struct stat &st, copy_job &job) {
    off_t size = st.st_size;
    std::string why;
    if (st.st_blocks * 512 >= size) {  // no hole to keep: one range
        if (!content_count_stored(job.tally, job.limits, static_cast<uint64_t>(size), &why))
            return refuse(job, "the version holds " + why);
        return copy_file_range_of(in, out, 0, size, &job.buffer);
    }
    off_t pos = 0;
    while (pos < size) {
        off_t data = lseek(in, pos, SEEK_DATA);
        off_t hole = size;
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            data = pos;                 // no hole detection here: all of it is data
        } else {
            hole = lseek(in, data, SEEK_HOLE);
            if (hole < 0 || hole > size) hole = size;
        }
        if (data >= size) break;
        if (!content_count_stored(job.tally, job.limits, static_cast<uint64_t>(hole - data), &why))
            return refuse(job, "the version holds " + why);
        if (copy_file_range_of(in, out, data, hole - data, &job.buffer) != 0) return -1;
        pos = hole;
    }
    return ftruncate(out, size);
}

int copy_file(int src_dir, int dst_dir, const std::string &name, const std::string &path,
              unsigned depth, copy_job &job) {
    unique_fd in(
        openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in.valid()) {
        if (errno == ELOOP) return refuse(job, log_quote(path) + " changed while being copied");
        return -1;
    }
    struct stat st {};
    if (fstat(in.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return refuse(job, log_quote(path) + " changed while being copied");
    std::string why;
    if (!content_count_entry(job.tally, job.limits, depth, static_cast<uint64_t>(st.st_size), &why))
        return refuse(job, "the version is " + why);
    mode_t mode = content_file_mode(st.st_mode);
    fs_kill_point("the creation of a staged file");
    unique_fd out(
        openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid() || fchmod(out.get(), mode) != 0) return -1;
    fs_kill_point("the copy of a staged file's data");
    if (copy_data(in.get(), out.get(), st, job) != 0) return -1;
    if (job.copied) job.copied(static_cast<uint64_t>(st.st_size));
    return 0;
}

// Copies the entries of `src_dir` (at `prefix`, `depth` levels below the
// top of the version) into `dst_dir`.
int copy_dir(int src_dir, int dst_dir, const std::string &prefix, unsigned depth, copy_job &job) {
    for (const std::string &name : fs_list_dir_fd(src_dir)) {
        std::string path = prefix + name;
        struct stat st {};
        if (fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        const char *what = "";
        std::string why;
        switch (content_kind_of(st.st_mode, &what)) {
            case content_kind::refused: return refuse(job, log_quote(path) + " is " + what);
            case content_kind::regular:
                if (copy_file(src_dir, dst_dir, name, path, depth, job) != 0) return -1;
                break;
            case content_kind::symlink: {
                if (!content_count_entry(job.tally, job.limits, depth, 0, &why))
                    return refuse(job, "the version is " + why);
                std::string target = fs_read_link_at(src_dir, name);
                if (target.empty()) return refuse(job, log_quote(path) + " is an unreadable link");
                fs_kill_point("the creation of a staged link");
                if (symlinkat(target.c_str(), dst_dir, name.c_str()) != 0) return -1;
                job.links.push_back(path);
                break;
            }
            case content_kind::directory: {
                if (!content_count_entry(job.tally, job.limits, depth, 0, &why))
                    return refuse(job, "the version is " + why);
                unique_fd from(fs_open_dir_at(src_dir, name));
                if (!from.valid()) {
                    if (errno == ELOOP || errno == ENOTDIR)
                        return refuse(job, log_quote(path) + " changed while being copied");
                    return -1;
                }
                fs_kill_point("the creation of a staged directory");
                if (mkdirat(dst_dir, name.c_str(), content_dir_mode) != 0) return -1;
                unique_fd to(fs_open_dir_at(dst_dir, name));
                if (!to.valid() || fchmod(to.get(), content_dir_mode) != 0) return -1;
                if (copy_dir(from.get(), to.get(), path + "/", depth + 1, job) != 0) return -1;
                break;
            }
        }
    }
    return 0;
}

// Copies the version into `staged` (its new, empty top directory) and
// checks the copy as a whole: its links, its manifest.
int copy_version(int source_fd, int staged, const std::string &version, copy_job &job) {
    if (copy_dir(source_fd, staged, "", 1, job) != 0) return -1;
    std::string why;
    for (const std::string &link : job.links)
        if (!content_link_stays_inside(staged, link, &why))
            return refuse(job, "the link " + log_quote(link) + " " + why);
    content_manifest manifest;
    if (!content_read_manifest(staged, &manifest, &why)) return refuse(job, why);
    if (manifest.content_version != version)
        return refuse(job, "its manifest changed while being copied");
    return 0;
}

}  // namespace

int commit_staged(int asset_fd, int versions_fd, int staged, const std::string &staging,
                  const std::string &version) {
    fs_kill_point("the sync of the staged copy");
    if (syncfs(staged) != 0) return -1;
    fs_kill_point("the rename into versions/");
    if (renameat(asset_fd, staging.c_str(), versions_fd, version.c_str()) != 0) return -1;
    // The copy is durable already; this makes its name durable. A staging
    // name that survives a crash is removed by the repair.
    fs_kill_point("the sync of versions/ after a staging");
    fs_sync_dir_fd(versions_fd);
    return 0;
}

int stage_version(const std::string &asset_dir, const std::string &version,
                  const std::string &source_dir, const content_limits &limits,
                  const staging_progress &copied) {
    unique_fd asset_fd(layout_open_asset_dir(asset_dir, true));
    if (!asset_fd.valid()) return -1;
    unique_fd versions_fd(fs_open_dir_at(asset_fd.get(), "versions"));
    unique_fd source_fd(fs_open_version_dir(source_dir));
    if (!versions_fd.valid() || !source_fd.valid()) {
        log_msg(LOG_ERROR, "cannot stage %s: %s", log_quote(source_dir, 300).c_str(),
                strerror(errno));
        return -1;
    }
    std::string staging = layout_staging_name(version);
    fs_remove_tree_at(asset_fd.get(), staging);
    copy_job job{limits, copied, {}, {}, {}, {}};
    int result = -1;
    fs_kill_point("the creation of the staging directory");
    if (mkdirat(asset_fd.get(), staging.c_str(), content_dir_mode) == 0) {
        unique_fd staged(fs_open_dir_at(asset_fd.get(), staging));
        if (staged.valid() && fchmod(staged.get(), content_dir_mode) == 0 &&
            copy_version(source_fd.get(), staged.get(), version, job) == 0)
            result = commit_staged(asset_fd.get(), versions_fd.get(), staged.get(), staging,
                                   version);
    }
    if (result == 0) return 0;
    if (!job.refusal.empty())
        log_msg(LOG_WARNING, "source version %s refused: %s", log_quote(source_dir, 300).c_str(),
                job.refusal.c_str());
    else
        log_msg(LOG_ERROR, "cannot copy %s to %s/%s: %s", log_quote(source_dir, 300).c_str(),
                log_quote(asset_dir, 300).c_str(), log_quote(staging).c_str(), strerror(errno));
    fs_remove_tree_at(asset_fd.get(), staging);  // a cut leaves it to the repair at start
    return -1;
}

}  // namespace ab_server
