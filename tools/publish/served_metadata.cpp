#include "served_metadata.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "metadata.h"
#include "repository_files.h"

namespace ab_publish {

namespace ar = ab_repository;

namespace {

const char versions_dir[] = ".metadata";
const char current_name[] = "current";
// What the publisher is willing to read back of its own files.
constexpr size_t most_bytes = 64 << 20;

bool fail(std::string *why, const std::string &what, int error = 0) {
    if (why) *why = error ? what + ": " + strerror(error) : what;
    return false;
}

std::string link_target(const std::string &path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n <= 0 ? std::string() : std::string(target, size_t(n));
}

// What the top name `name` links to in this layout.
std::string top_link(const char *name) {
    return std::string(versions_dir) + "/" + current_name + "/" + name;
}

bool is_plain_file(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Replaces `dir`/`name` by a link to `target` with one rename, durable.
bool replace_link(const std::string &dir, const std::string &name, const std::string &target,
                  std::string *why) {
    std::string temporary = dir + "/." + name + ".new";
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0)
        return fail(why, "cannot make the link " + temporary, errno);
    if (rename(temporary.c_str(), (dir + "/" + name).c_str()) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        return fail(why, "cannot replace " + dir + "/" + name, error);
    }
    return sync_directory(dir, why);
}

// Removes `path`, a directory of files, if it is there.
void remove_version_dir(const std::string &path) {
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *entry = readdir(d))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                unlink((path + "/" + entry->d_name).c_str());
        closedir(d);
    }
    rmdir(path.c_str());
}

// .metadata/NAME with the pair, durable (its files and its entry) before
// anything points to it. A directory of that name left by a run that
// was cut before it pointed there is made anew.
bool write_version_dir(const std::string &dir, const std::string &name, const std::string &metadata,
                       const std::string &signatures, std::string *why) {
    std::string versions = dir + "/" + versions_dir, path = versions + "/" + name;
    if (link_target(versions + "/" + current_name) == name)
        return fail(why, path + " is served already");
    remove_version_dir(path);
    return ensure_directory(path, why) &&
           create_new_file(path + "/" + ar::METADATA_FILE_NAME, metadata, 0644, why) &&
           create_new_file(path + "/" + ar::SIGNATURES_FILE_NAME, signatures, 0644, why) &&
           sync_directory(path, why) && sync_directory(versions, why);
}

// Every version directory but those `current` and `previous` name.
void prune_versions(const std::string &dir, const std::string &current,
                    const std::string &previous) {
    std::string versions = dir + "/" + versions_dir;
    std::vector<std::string> stale;
    if (DIR *d = opendir(versions.c_str())) {
        while (dirent *entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name[0] != '.' && name != current_name && name != current && name != previous)
                stale.push_back(name);
        }
        closedir(d);
    }
    for (const std::string &name : stale) remove_version_dir(versions + "/" + name);
}

// Moves the two plain files of an older layout behind the links: kept as
// a version directory first, then each top name made a link to the same
// bytes, so that every step serves a whole pair.
bool move_behind_links(const std::string &dir, uint64_t served_version, std::string *why) {
    std::string metadata, signatures, name = std::to_string(served_version);
    std::string m = dir + "/" + ar::METADATA_FILE_NAME, s = dir + "/" + ar::SIGNATURES_FILE_NAME;
    if (!read_whole_file(m, most_bytes, &metadata, why) ||
        !read_whole_file(s, most_bytes, &signatures, why) ||
        !write_version_dir(dir, name, metadata, signatures, why) ||
        !replace_link(dir + "/" + versions_dir, current_name, name, why))
        return false;
    return replace_link(dir, ar::SIGNATURES_FILE_NAME, top_link(ar::SIGNATURES_FILE_NAME), why) &&
           replace_link(dir, ar::METADATA_FILE_NAME, top_link(ar::METADATA_FILE_NAME), why);
}

}  // namespace

bool read_served_metadata(const std::string &dir, size_t max_bytes, std::string *text,
                          std::string *why) {
    std::string path = dir + "/" + ar::METADATA_FILE_NAME;
    // The final component is never followed: only the layout's own link.
    if (link_target(path) == top_link(ar::METADATA_FILE_NAME))
        path = dir + "/" + top_link(ar::METADATA_FILE_NAME);
    return read_whole_file(path, max_bytes, text, why);
}

bool serve_metadata(const std::string &dir, uint64_t version, const std::string &metadata,
                    const std::string &signatures, std::string *why) {
    std::string versions = dir + "/" + versions_dir;
    if (!ensure_directory(versions, why)) return false;
    std::string m = dir + "/" + ar::METADATA_FILE_NAME, s = dir + "/" + ar::SIGNATURES_FILE_NAME;
    bool linked = link_target(m) == top_link(ar::METADATA_FILE_NAME) &&
                  link_target(s) == top_link(ar::SIGNATURES_FILE_NAME);
    if (!linked && is_plain_file(m) && is_plain_file(s)) {
        if (!move_behind_links(dir, version - 1, why)) return false;
        linked = true;
    }
    std::string previous = link_target(versions + "/" + current_name);
    std::string name = std::to_string(version);
    if (!write_version_dir(dir, name, metadata, signatures, why) ||
        !replace_link(versions, current_name, name, why))
        return false;
    // A new repository: the top names once the first version is current.
    if (!linked &&
        !(replace_link(dir, ar::SIGNATURES_FILE_NAME, top_link(ar::SIGNATURES_FILE_NAME), why) &&
          replace_link(dir, ar::METADATA_FILE_NAME, top_link(ar::METADATA_FILE_NAME), why)))
        return false;
    prune_versions(dir, name, previous);
    return true;
}

}  // namespace ab_publish
