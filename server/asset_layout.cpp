/*
 * Keeps the versions of an asset directory on disk so that an interrupted step leaves the old
 * state, the new one, or leftovers that repair can recognise. A version is copied under versions/
 * with a staging suffix and renamed when complete; activating it swaps the relative link `active`
 * and then the manifest copy beside it, each through a temporary name and a rename. Nothing is
 * held in memory between calls. Staging has to come before activation, and the repair functions
 * must not run while a copy is being staged, because they delete it.
 */
#include "asset_layout.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "log.h"
#include "names.h"

namespace ab_server {

namespace {

const char versions_dir_name[] = "versions";
const char active_name[] = "active";
// layout_prune skips names with this ending and layout_repair_asset_dir deletes them, so a real
// version must not end in it.
const char staging_suffix[] = ".staging";
// Both temporary names lie in the asset directory itself, since rename works only within one
// filesystem and is what makes each swap atomic.
const char active_tmp_name[] = ".active.new";
const char manifest_tmp_name[] = ".asset_bundle.mf.new";

std::string manifest_path(const std::string &dir) {
    return dir + "/" + asset_bundle_storage::MANIFEST_FILE_NAME;
}

// Makes created or renamed entries last through a power loss. It is best effort: failures go
// unreported, and errno may be changed.
void sync_dir(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int make_dirs(const std::string &path) {
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a" and then, at npos,
        // "/a/b".
        pos = path.find('/', pos + 1);
        std::string partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

void remove_tree(const std::string &path) {
    std::error_code ec;
    // A path that does not exist is no error here, so this can be called before a copy as well as
    // after a failed one.
    std::filesystem::remove_all(path, ec);
    if (ec) log_msg(LOG_WARNING, "cannot remove %s: %s", path.c_str(), ec.message().c_str());
}

int write_all(int fd, const char *data, size_t size) {
    size_t done = 0;
    // write may take only part of the data, for instance 4096 of 65536 bytes, so the loop goes on
    // from there.
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Copies a regular file and syncs the copy.
int copy_file(const std::string &from, const std::string &to, mode_t mode) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        int err = errno;
        close(in);
        errno = err;
        return -1;
    }
    char chunk[65536];
    int result = 0;
    for (;;) {
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && write_all(out, chunk, static_cast<size_t>(n)) != 0)) {
            result = -1;
            break;
        }
        if (n == 0) break;
    }
    // The data must be on disk before a caller renames the copy; otherwise a crash could leave the
    // final name with missing content.
    if (result == 0 && fsync(out) != 0) result = -1;
    // Saved because close may change errno, which the callers log.
    int err = errno;
    close(in);
    close(out);
    errno = err;
    return result;
}

// Copies the tree under `from` into the new directory `to`: directories,
// regular files and symbolic links; anything else is skipped and logged.
int copy_tree(const std::string &from, const std::string &to) {
    struct stat st {};
    if (stat(from.c_str(), &st) != 0) return -1;
    // Fails if `to` exists, so the caller clears it first. Owner access is added because entries
    // must be created inside: a 0555 source directory is made as 0755, before the umask.
    if (mkdir(to.c_str(), (st.st_mode & 07777) | 0700) != 0) return -1;
    DIR *dir = opendir(from.c_str());
    if (dir == nullptr) return -1;
    int result = 0;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string src = from + "/" + name;
        std::string dst = to + "/" + name;
        struct stat est {};
        // lstat, so that a link is copied as a link and not as what it points to.
        if (lstat(src.c_str(), &est) != 0) {
            result = -1;
            break;
        }
        if (S_ISDIR(est.st_mode)) {
            if (copy_tree(src, dst) != 0) {
                result = -1;
                break;
            }
        } else if (S_ISREG(est.st_mode)) {
            if (copy_file(src, dst, est.st_mode) != 0) {
                result = -1;
                break;
            }
        } else if (S_ISLNK(est.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
            if (n < 0) {
                result = -1;
                break;
            }
            // readlink adds no terminator; the size passed to it leaves room for this byte. The
            // link text is copied as it stands, so a relative link resolves from its new place.
            target[n] = '\0';
            if (symlink(target, dst.c_str()) != 0) {
                result = -1;
                break;
            }
        } else {
            log_msg(LOG_WARNING, "%s is neither a file, a directory nor a link; not copied",
                    src.c_str());
        }
    }
    int err = errno;
    closedir(dir);
    if (result == 0) sync_dir(to);
    errno = err;
    return result;
}

bool read_file(const std::string &path, std::string *text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string out;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    *text = out;
    return true;
}

// Writes the manifest of versions/VERSION over the asset directory's
// asset_bundle.mf through a synced temporary file.
int install_manifest(const std::string &asset_dir, const std::string &version) {
    std::string from = manifest_path(layout_version_dir(asset_dir, version));
    std::string tmp = asset_dir + "/" + manifest_tmp_name;
    if (copy_file(from, tmp, 0644) != 0) {
        log_msg(LOG_ERROR, "cannot copy %s to %s: %s", from.c_str(), tmp.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    // rename replaces the old manifest in one step, so a reader that opens it gets either the old
    // or the new one, not a part.
    if (rename(tmp.c_str(), manifest_path(asset_dir).c_str()) != 0) {
        log_msg(LOG_ERROR, "cannot rename %s: %s", tmp.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    sync_dir(asset_dir);
    return 0;
}

// Returns a finished list, so callers can delete entries while going through it. A directory that
// cannot be opened looks like an empty one.
std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string layout_asset_dir(const std::string &bundle_name, bool internal_storage) {
    return asset_bundle_intern::get_asset_dir(bundle_name, internal_storage);
}

std::string layout_version_dir(const std::string &asset_dir, const std::string &version) {
    return asset_dir + "/" + versions_dir_name + "/" + version;
}

std::string layout_active_path(const std::string &asset_dir) {
    return asset_dir + "/" + active_name;
}

bool layout_has_version(const std::string &asset_dir, const std::string &version) {
    struct stat st {};
    return stat(layout_version_dir(asset_dir, version).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A link to "versions/1.2" gives "1.2". An empty text covers a missing link, something that is no
// link and a target without that prefix. The version named need not exist, so callers that need
// its files must check.
std::string layout_active_version(const std::string &asset_dir) {
    char target[PATH_MAX];
    ssize_t n = readlink(layout_active_path(asset_dir).c_str(), target, sizeof target - 1);
    if (n <= 0) return std::string();
    target[n] = '\0';
    std::string text = target;
    std::string prefix = std::string(versions_dir_name) + "/";
    if (text.rfind(prefix, 0) != 0) return std::string();
    return text.substr(prefix.size());
}

int layout_stage_version(const std::string &asset_dir, const std::string &version,
                         const std::string &source_dir) {
    std::string versions = asset_dir + "/" + versions_dir_name;
    if (make_dirs(versions) != 0) {
        log_msg(LOG_ERROR, "cannot create %s: %s", versions.c_str(), strerror(errno));
        return -1;
    }
    std::string final_dir = layout_version_dir(asset_dir, version);
    std::string staging = final_dir + staging_suffix;
    // A leftover from an interrupted copy would make the mkdir in copy_tree fail.
    remove_tree(staging);
    if (copy_tree(source_dir, staging) != 0) {
        log_msg(LOG_ERROR, "cannot copy %s to %s: %s", source_dir.c_str(), staging.c_str(),
                strerror(errno));
        remove_tree(staging);
        return -1;
    }
    // The final name appears only after a full copy, which is why layout_has_version need only
    // look for the directory. If the version is already there and not empty, rename fails and the
    // existing copy stays.
    if (rename(staging.c_str(), final_dir.c_str()) != 0) {
        log_msg(LOG_ERROR, "cannot rename %s: %s", staging.c_str(), strerror(errno));
        remove_tree(staging);
        return -1;
    }
    sync_dir(versions);
    return 0;
}

int layout_activate(const std::string &asset_dir, const std::string &version) {
    if (!layout_has_version(asset_dir, version)) {
        log_msg(LOG_ERROR, "cannot activate %s: it is not staged",
                layout_version_dir(asset_dir, version).c_str());
        return -1;
    }
    std::string tmp = asset_dir + "/" + active_tmp_name;
    // Relative to the asset directory, so the link still holds if that directory is moved, and in
    // the form that layout_active_version expects.
    std::string target = std::string(versions_dir_name) + "/" + version;
    // symlink does not overwrite, so a leftover link would make it fail.
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0 ||
        rename(tmp.c_str(), layout_active_path(asset_dir).c_str()) != 0) {
        log_msg(LOG_ERROR, "cannot point %s to %s: %s", layout_active_path(asset_dir).c_str(),
                target.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    sync_dir(asset_dir);
    // The link goes first and the manifest follows. If the run stops between the two,
    // layout_repair_asset_dir finds that the manifest differs from the active version's and
    // rewrites it.
    return install_manifest(asset_dir, version);
}

int layout_remove_version(const std::string &asset_dir, const std::string &version) {
    std::string dir = layout_version_dir(asset_dir, version);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
        log_msg(LOG_WARNING, "cannot remove %s: %s", dir.c_str(), ec.message().c_str());
        return -1;
    }
    sync_dir(asset_dir + "/" + versions_dir_name);
    return 0;
}

void layout_prune(const std::string &asset_dir, const std::set<std::string> &keep) {
    for (const std::string &name : list_dir(asset_dir + "/" + versions_dir_name)) {
        // `keep` has to include the active version, as nothing here looks at the link. Staging
        // copies are left to the repair.
        if (keep.count(name) != 0 || ends_with(name, staging_suffix)) continue;
        log_msg(LOG_INFO, "removing old version %s", layout_version_dir(asset_dir, name).c_str());
        layout_remove_version(asset_dir, name);
    }
}

void layout_repair_asset_dir(const std::string &asset_dir) {
    std::string versions = asset_dir + "/" + versions_dir_name;
    for (const std::string &name : list_dir(versions)) {
        if (!ends_with(name, staging_suffix)) continue;
        log_msg(LOG_INFO, "removing the unfinished copy %s/%s", versions.c_str(), name.c_str());
        remove_tree(versions + "/" + name);
    }
    // An absent file is fine here, so the results are not looked at.
    for (const char *tmp : {active_tmp_name, manifest_tmp_name})
        unlink((asset_dir + "/" + tmp).c_str());
    std::string active = layout_active_version(asset_dir);
    if (active.empty()) return;
    if (!layout_has_version(asset_dir, active)) {
        log_msg(LOG_WARNING, "%s points to %s, which is missing",
                layout_active_path(asset_dir).c_str(), active.c_str());
        return;
    }
    std::string wanted, current;
    if (!read_file(manifest_path(layout_version_dir(asset_dir, active)), &wanted)) {
        log_msg(LOG_WARNING, "the active version %s has no manifest",
                layout_version_dir(asset_dir, active).c_str());
        return;
    }
    // A top-level manifest that is missing or unreadable counts as a mismatch and is rewritten
    // too.
    if (read_file(manifest_path(asset_dir), &current) && current == wanted) return;
    log_msg(LOG_INFO, "%s does not match the active version %s; rewritten",
            manifest_path(asset_dir).c_str(), active.c_str());
    install_manifest(asset_dir, active);
}

void layout_repair_area(bool internal_storage) {
    std::string base = asset_bundle_intern::get_assets_base_dir(internal_storage);
    for (const std::string &name : list_dir(base)) {
        if (!is_valid_bundle_name(name, nullptr)) continue;
        std::string dir = layout_asset_dir(name, internal_storage);
        struct stat st {};
        // lstat does not follow links, so a link with a valid bundle name is passed over.
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        layout_repair_asset_dir(dir);
    }
}

}  // namespace ab_server
