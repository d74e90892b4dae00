/*
 * Turns a source folder laid out as bundle/version directories into lists that can be published.
 * list_source_versions finds the versions and checks each against its manifest; read_version_tree
 * then lists one version's entries without reading file contents, and hash_version_files fills in
 * the digests. The last two must be given the same directory, because entry paths are relative to
 * it. A failure stops the call and may leave its output partly filled.
 */
#include "source_tree.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "asset_storage.h"
#include "repository_files.h"
#include "repository_names.h"

namespace ab_publish {

namespace {

bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// The names in `dir` other than "." and "..", sorted.
bool list_names(const std::string &dir, std::vector<std::string> *names, std::string *why) {
    // The unique_ptr closes the directory on every return, and closedir is not called when opendir
    // gave null.
    std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(dir.c_str()), closedir);
    if (!listing) return fail(why, "cannot read " + dir + ": " + strerror(errno));
    names->clear();
    while (dirent *entry = readdir(listing.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    std::sort(names->begin(), names->end());
    return true;
}

// Uses lstat, so a link to a directory is not a directory here and list_source_versions passes
// over it.
bool is_directory(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Goes depth first, each directory's entry before its contents and siblings in byte order, so the
// same tree gives the same list whatever order the filesystem returns. This is not the order of
// sorted full paths: with a directory a holding x beside a file a-b, the result is a, a/x, a-b,
// while sorting whole paths would put a-b before a/x.
bool walk(const std::string &root, const std::string &relative,
          std::vector<ab_repository::file_entry> *out, std::string *why) {
    std::string dir = relative.empty() ? root : root + "/" + relative;
    std::vector<std::string> names;
    if (!list_names(dir, &names, why)) return false;
    for (const std::string &name : names) {
        ab_repository::file_entry entry;
        entry.path = relative.empty() ? name : relative + "/" + name;
        std::string path = root + "/" + entry.path;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return fail(why, path + ": " + strerror(errno));
        if (S_ISDIR(st.st_mode)) {
            entry.type = ab_repository::entry_type::directory;
            entry.mode = 0755;
            out->push_back(entry);
            if (!walk(root, entry.path, out, why)) return false;
        } else if (S_ISREG(st.st_mode)) {
            entry.type = ab_repository::entry_type::file;
            // Only executability survives from the source mode: 0640 becomes 0644, and 0710
            // becomes 0755, as any one execute bit is enough.
            entry.mode = (st.st_mode & 0111) ? 0755 : 0644;
            entry.size = uint64_t(st.st_size);
            out->push_back(entry);
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(4096);
            ssize_t n = readlink(path.c_str(), target.data(), target.size());
            // readlink cuts a long target silently and adds no terminator, so a completely filled
            // buffer may be a truncated one. Targets of up to 4095 bytes are accepted.
            if (n < 0 || size_t(n) >= target.size()) return fail(why, path + ": unreadable link");
            entry.type = ab_repository::entry_type::link;
            entry.mode = 0777;
            entry.target.assign(target.data(), size_t(n));
            out->push_back(entry);
        } else {
            return fail(why, path + " is not a file, a directory or a link");
        }
    }
    return true;
}

}  // namespace

bool list_source_versions(const std::string &source_dir, std::vector<source_version> *out,
                          std::string *why) {
    std::vector<std::string> bundles, versions;
    if (!list_names(source_dir, &bundles, why)) return false;
    out->clear();
    for (const std::string &bundle : bundles) {
        std::string bundle_dir = source_dir + "/" + bundle, name_why;
        // Stray files beside the bundles are skipped without an error, but a directory with an
        // unacceptable name fails the whole listing. The same holds for versions below.
        if (!is_directory(bundle_dir)) continue;
        if (!ab_repository::is_repository_name(bundle, &name_why))
            return fail(why, "bundle " + bundle_dir + ": " + name_why);
        if (!list_names(bundle_dir, &versions, why)) return false;
        for (const std::string &version : versions) {
            std::string dir = bundle_dir + "/" + version;
            if (!is_directory(dir)) continue;
            if (!ab_repository::is_repository_name(version, &name_why))
                return fail(why, "version " + dir + ": " + name_why);
            std::string manifest = dir + "/" + asset_bundle_storage::MANIFEST_FILE_NAME;
            std::string stated = asset_bundle_storage::content_version_from_manifest_file(manifest);
            // The directory name and the manifest must agree exactly as text: a directory 1.0
            // whose manifest says 1.0.0 is refused.
            if (stated != version)
                return fail(why, manifest + " states content_version \"" + stated +
                                     "\", not the directory's name");
            // Versions come out in text order, not numeric order: 10 precedes 9.
            out->push_back({bundle, version,
                            asset_bundle_storage::type_version_from_manifest_file(manifest), dir});
        }
    }
    return true;
}

bool read_version_tree(const std::string &dir, std::vector<ab_repository::file_entry> *out,
                       std::string *why) {
    out->clear();
    return walk(dir, "", out, why);
}

bool hash_version_files(const std::string &dir, std::vector<ab_repository::file_entry> *entries,
                        std::string *why) {
    for (ab_repository::file_entry &entry : *entries) {
        if (entry.type != ab_repository::entry_type::file) continue;
        std::string path = dir + "/" + entry.path;
        uint64_t size = 0;
        if (!hash_file(path, &entry.sha256, &size, why)) return false;
        // entry.size dates from the walk and size counts the bytes just hashed. A difference means
        // the file grew or shrank in between, and the entry would pair a digest with the wrong
        // size.
        if (size != entry.size) return fail(why, path + " changed while being read");
    }
    return true;
}

}  // namespace ab_publish
