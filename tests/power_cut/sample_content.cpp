/*
 * Generates sample versions in a source folder, copies them into a storage area and switches the
 * active one by links, and keeps a source's versions in memory for comparison. File contents come
 * from seeds, so the same parameters give the same bytes again. Activation creates its links
 * without looking at what they point to, so the version has to be installed first for them to
 * resolve. The lookup function reads the map that load() fills, so load() has to come before it is
 * asked for anything.
 */
#include "sample_content.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "private_var.h"
#include "test_content.h"
#include "test_files.h"

namespace power_cut {

namespace {

// Returns false in every case, so that a caller can report and leave in one statement; the reason
// is errno as it stands at this call.
bool fail(std::string *why, const std::string &what) {
    *why = what + ": " + strerror(errno);
    return false;
}

// Writes `bytes` to `path` with `mode` and syncs nothing: the template is
// unmounted cleanly.
bool put_file(const std::string &path, const std::string &bytes, unsigned mode, std::string *why) {
    // With O_EXCL a file that already exists is an error, so nothing staged earlier is
    // overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(why, path);
    // A short write counts as a failure. The umask can take bits from the mode given to open(), so
    // fchmod sets it exactly.
    bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) &&
              fchmod(fd, mode) == 0;
    close(fd);
    return ok || fail(why, path);
}

}  // namespace

void write_sample_version(const std::string &source, const std::string &bundle,
                          const std::string &version, const sample_version &sample) {
    std::string dir = source + "/" + bundle + "/" + version;
    test_support::write_file(dir + "/asset_bundle.mf",
                             "content_version: " + version + "\ntype_version: " +
                                 std::to_string(sample.type_version) +
                                 "\ntype_id: power_cut.sample\n");
    for (unsigned i = 0; i < sample.files; ++i) {
        unsigned seed = sample.seed * 1000 + i + 1;
        // Sizes vary between 3/4, 4/4 and 5/4 of file_bytes. With seed 1 and 48 KiB, f0 has seed
        // 1001, 7007 % 3 = 2 and so 61440 bytes; f1 gets 36864 and f2 49152.
        size_t bytes = sample.file_bytes * (3 + (seed * 7) % 3) / 4;
        test_support::write_file(dir + "/data/f" + std::to_string(i),
                                 origin_test::pattern_bytes(bytes, seed));
    }
    // These seeds are used as given and the size is not varied, so two versions with the same
    // entry and file_bytes hold identical files.
    for (const auto &[name, seed] : sample.shared)
        test_support::write_file(dir + "/data/" + name,
                                 origin_test::pattern_bytes(sample.file_bytes, seed));
    test_support::write_file(dir + "/bin/run", "#!/bin/sh\necho " + version + "\n");
    chmod((dir + "/bin/run").c_str(), 0755);
    // The target is relative to the version's directory, so the link still resolves after the
    // version is copied elsewhere.
    symlink("data/f0", (dir + "/first").c_str());
}

bool install_version(const std::string &source, const std::string &storage,
                     const std::string &bundle, const std::string &version, std::string *why) {
    tree content;
    // The whole version is read before anything is created, so an unreadable source leaves the
    // storage as it was.
    if (!read_tree(source + "/" + bundle + "/" + version, &content, why)) return false;
    std::string asset = storage + "/" + bundle, top = asset + "/versions/" + version;
    // These two may exist from an earlier version, so their results are ignored; the version's own
    // directory must be new, and an existing one fails.
    mkdir(asset.c_str(), 0755);
    mkdir((asset + "/versions").c_str(), 0755);
    if (mkdir(top.c_str(), 0755) != 0) return fail(why, top);
    for (const auto &[path, e] : content) {  // a parent sorts before what it holds
        std::string at = top + "/" + path;
        if (e.kind == 'd' && mkdir(at.c_str(), 0755) != 0) return fail(why, at);
        if (e.kind == 'l' && symlink(e.content.c_str(), at.c_str()) != 0) return fail(why, at);
        if (e.kind == 'f' && !put_file(at, e.content, (e.mode & 0111) ? 0755 : 0644, why))
            return false;
    }
    return true;
}

bool activate_version(const std::string &storage, const std::string &bundle,
                      const std::string &version, std::string *why) {
    std::string asset = storage + "/" + bundle;
    // symlink() does not replace an existing name, so the old link goes first; on the first
    // activation there is none, and that error is ignored.
    unlink((asset + "/active").c_str());
    if (symlink(("versions/" + version).c_str(), (asset + "/active").c_str()) != 0)
        return fail(why, asset + "/active");
    unlink((asset + "/asset_bundle.mf").c_str());
    // The manifest is reached through `active`, so it follows whichever version that link names.
    if (symlink("active/asset_bundle.mf", (asset + "/asset_bundle.mf").c_str()) != 0)
        return fail(why, asset + "/asset_bundle.mf");
    return true;
}

bool published_source::load(const std::string &source, std::string *why) {
    versions_.clear();
    for (const std::string &path : test_support::list_tree(source)) {
        size_t slash = path.find('/');
        // Only paths with exactly one slash are versions: "a/1" is kept, "a" and "a/1/data" are
        // passed over.
        if (slash == std::string::npos || path.find('/', slash + 1) != std::string::npos) continue;
        tree &content = versions_[{path.substr(0, slash), path.substr(slash + 1)}];
        if (!read_tree(source + "/" + path, &content, why)) return false;
    }
    return true;
}

published_fn published_source::lookup() const {
    // The function holds `this` and returns pointers into the map: the object must outlive both,
    // and another load() invalidates the pointers. An unknown version gives null.
    return [this](const std::string &bundle, const std::string &version) -> const tree * {
        auto it = versions_.find({bundle, version});
        return it == versions_.end() ? nullptr : &it->second;
    };
}

}  // namespace power_cut
