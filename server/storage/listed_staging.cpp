/*
 * Builds a downloaded version in a staging directory, reusing bytes already on the device where it
 * can, and moves it into versions/ when it passes its checks. stage_listed_version drives it:
 * lay_out creates the entries, place_file tries three sources for each file from the cheapest to
 * the dearest, then the links and the manifest are checked before commit_staged. The helpers share
 * one layout_job, which carries the staging descriptor, the files placed so far and the reason of
 * a failure. The record is taken last, because hard links and their removal change the ctime it
 * depends on.
 */
#include "storage/listed_staging.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/fs.h"
#include "base/log.h"
#include "storage/layout.h"
#include "storage/verified_copy.h"

namespace ab_server {

namespace {

namespace repo = ab_repository;

// Remembers where a file went, relative to the top of the version, so that later entries with the
// same content can be linked to it. The mode is kept because hard links share one inode and so one
// mode.
struct placed_file {
    std::string path;
    uint32_t mode = 0;
};

// One layout of a version into its staging directory `top`.
struct layout_job {
    // The job only borrows the listing, the sources and `top`; stage_listed_version owns them or
    // was given them, and they must outlive it. `placed` is a multimap because one content may
    // occur with several modes: the same bytes as 0644 and as 0755 are two inodes under one hash.
    const listed_version &listing;
    link_sources &sources;
    std::set<std::pair<std::string, std::string>> *changed;
    listed_staging_totals *totals;
    int top = -1;
    std::multimap<std::string, placed_file> placed;  // by SHA-256
    std::vector<char> buffer;
    std::string why;
};

// Returns false so that a caller can store the reason and give up in one expression, as in `return
// fail(...)` or `call == 0 || fail(...)`.
bool fail(layout_job &job, const std::string &why) {
    job.why = why;
    return false;
}

// A copy of the open `in` as `leaf` of `parent`: checked against the entry
// on the way when `verify`, else (an object the server verified) copied
// with copy_file_range.
bool copy_in(layout_job &job, int in, int parent, const std::string &leaf,
             const repo::file_entry &e, bool verify) {
    // O_EXCL makes the copy fail if the name is taken, so it cannot write into an inode that
    // another version shares through a hard link. The file stays 0600 until its data is complete;
    // fchmod then sets the listed mode, which the umask does not affect.
    unique_fd out(fs_create_at(parent, leaf, O_WRONLY | O_EXCL, 0600));
    if (!out.valid()) return fail(job, e.path + ": " + strerror(errno));
    fs_kill_point("the copy of a staged file's data");
    bool copied = verify ? copy_verified_fd(in, out.get(), e.size, e.sha256)
                         : copy_file_range_of(in, out.get(), 0, off_t(e.size), &job.buffer) == 0;
    // A failed copy leaves its partial file behind. link_recorded unlinks it before going on;
    // after place_object the whole staging directory is removed.
    if (!copied) return fail(job, e.path + ": cannot be copied: " + strerror(errno));
    job.totals->copied_bytes += e.size;
    return fchmod(out.get(), e.mode) == 0 || fail(job, e.path + ": " + strerror(errno));
}

// A file of this version placed already with the same content and mode.
bool link_placed(layout_job &job, int parent, const std::string &leaf, const repo::file_entry &e) {
    auto [from, to] = job.placed.equal_range(e.sha256);
    for (auto it = from; it != to; ++it) {
        // Same bytes with another mode cannot share the inode, so such a file is passed over and
        // the entry goes on to the next source.
        if (it->second.mode != e.mode) continue;
        // Splits the path into directory and name: "a/b/c" gives "a/b" and "c", while "c" gives
        // "", the top of the version.
        size_t slash = it->second.path.rfind('/');
        unique_fd dir(fs_open_dir_below(
            job.top, slash == std::string::npos ? "" : it->second.path.substr(0, slash)));
        std::string name =
            slash == std::string::npos ? it->second.path : it->second.path.substr(slash + 1);
        if (dir.valid() && fs_link_at(dir.get(), name, parent, leaf) == 0) return true;
    }
    return false;
}

// A file of a version on the device that its record vouches for: linked,
// or copied and verified where a link cannot be (EXDEV, EMLINK).
bool link_recorded(layout_job &job, int parent, const std::string &leaf,
                   const repo::file_entry &e) {
    // Candidates match in hash, size and mode already, so a link needs no chmod, which would
    // change the other version as well.
    for (const recorded_file *r : job.sources.find(e.sha256, e.size, e.mode)) {
        unique_fd dir;
        std::string name;
        struct stat before {};
        // The record is worth something only while the file is as it was when recorded, so its
        // present state is compared first. A file owned by another user or group is passed over,
        // since a link would bring that owner into the new version.
        if (!stat_version_file(job.sources.version_dir(*r), r->file.path, &dir, &name, &before) ||
            !still_verified(r->file, before) || before.st_uid != geteuid() ||
            before.st_gid != getegid())
            continue;
        if (fs_link_at(dir.get(), name, parent, leaf) == 0) {
            // What was linked is the inode that answered to the record.
            struct stat now {};
            // The link is made by name, after the stat, so the name could have come to mean
            // another file in between. Comparing inode and device shows whether the linked file is
            // the one checked; if not, the link is taken away and the next candidate tried.
            if (fstatat(parent, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                now.st_ino != before.st_ino || now.st_dev != before.st_dev ||
                !S_ISREG(now.st_mode)) {
                fs_unlink_at(parent, leaf);
                continue;
            }
            // A new hard link changes the inode's ctime, which would make the older version's
            // record look outdated; the states before and after let the sources follow the change.
            job.sources.moved(before, now, job.changed);
            ++job.totals->linked_files;
            job.totals->linked_bytes += e.size;
            return true;
        }
        // Only these two errors say that the file is good but cannot be linked: it is on another
        // file system, or its inode has the maximum number of links. After other errors the next
        // candidate is tried without a copy.
        if (errno != EXDEV && errno != EMLINK) continue;
        unique_fd in(fs_open_read_at(dir.get(), name));
        if (in.valid() && copy_in(job, in.get(), parent, leaf, e, true)) return true;
        // The name must be free again, because both a link and the exclusive create of a later
        // attempt fail on an existing one.
        fs_unlink_at(parent, leaf);
        job.why.clear();  // the object may do
    }
    return false;
}

// The object the download verified: a link where it is on this file system
// and no version holds it with another mode (one inode has one mode), a
// copy otherwise.
bool place_object(layout_job &job, int parent, const std::string &leaf, const repo::file_entry &e) {
    if (job.listing.objects.count(e.sha256) == 0)
        return fail(job, e.path + ": its object is not in the download area");
    int objects = job.listing.objects_dir;
    // Objects are stored under their hash as file name. The descriptor stays open through the
    // steps below, so the mode change and the copy work on the inode examined here even if the
    // name changes.
    unique_fd in(fs_open_read_at(objects, e.sha256));
    struct stat st {};
    if (!in.valid() || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) != e.size)
        return fail(job, e.path + ": its object cannot be had: " + strerror(errno));
    // With a single link the inode may still be given any mode. Say an object has the listed mode
    // 0644 for one entry and 0755 for another: the first is linked and the link count becomes 2,
    // so the second finds a different mode on a shared inode and gets a copy.
    bool alone = st.st_nlink == 1;  // only the download area holds it
    struct stat linked {};
    if ((alone || (st.st_mode & 07777) == e.mode) &&
        fs_link_at(objects, e.sha256, parent, leaf) == 0 &&
        fstatat(parent, leaf.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        linked.st_ino == st.st_ino && linked.st_dev == st.st_dev) {
        ++job.totals->moved_files;
        if (alone) return fchmod(in.get(), e.mode) == 0 || fail(job, e.path + ": " + strerror(errno));
        // A version holds it too: its record follows the ctime the link moved.
        struct stat now {};
        if (fstat(in.get(), &now) == 0) job.sources.moved(st, now, job.changed);
        return true;
    }
    fs_unlink_at(parent, leaf);  // whatever a link made there is not the object
    // Not hashed again, because the download already verified the object.
    return copy_in(job, in.get(), parent, leaf, e, false);
}

bool place_file(layout_job &job, int parent, const std::string &leaf, const repo::file_entry &e,
                const staging_progress &placed) {
    // The order goes from least to most work, and each source is tried only when the one before it
    // gave nothing. Only place_object is final: its failure fails the version.
    if (!(link_placed(job, parent, leaf, e) || link_recorded(job, parent, leaf, e) ||
          place_object(job, parent, leaf, e)))
        return false;
    // Noted whichever source served the file, so that later entries with the same content and mode
    // link to it. The parameter `placed` is the progress callback, not this map; it gets the full
    // size even when no byte was copied.
    job.placed.emplace(e.sha256, placed_file{e.path, e.mode});
    if (placed) placed(e.size);
    return true;
}

// Lays the entries out below `top` (the new staging directory).
bool lay_out(layout_job &job, const content_limits &limits, const staging_progress &placed,
             std::vector<std::string> *links) {
    std::vector<const repo::file_entry *> entries;
    // Pointers are sorted because the listing is const and belongs to the caller.
    for (const repo::file_entry &e : *job.listing.entries) entries.push_back(&e);
    // A parent sorts before what it holds.
    std::sort(
        entries.begin(), entries.end(),
        [](const repo::file_entry *a, const repo::file_entry *b) { return a->path < b->path; });
    tree_dirs dirs(job.top);
    content_tally tally;
    std::string why;
    for (const repo::file_entry *e : entries) {
        size_t slash = e->path.rfind('/');
        std::string leaf = slash == std::string::npos ? e->path : e->path.substr(slash + 1);
        // Counts the slashes and adds one, so "a" has depth 1 and "a/b/c" depth 3, as
        // content_count_entry expects.
        unsigned depth = unsigned(std::count(e->path.begin(), e->path.end(), '/')) + 1;
        // Runs before the entry is created, so a version past its limits stops before the entry
        // that exceeds them. Directories and links count as entries of size 0. The wording "the
        // version is" matters: stage_listed_version recognises a refusal by it.
        if (!content_count_entry(tally, limits, depth,
                                 e->type == repo::entry_type::file ? e->size : 0, &why))
            return fail(job, "the version is " + why);
        int parent = dirs.at(slash == std::string::npos ? std::string() : e->path.substr(0, slash));
        if (parent < 0) return fail(job, e->path + ": " + strerror(errno));
        switch (e->type) {
            case repo::entry_type::directory: {
                if (fs_make_dir_at(parent, leaf, content_dir_mode) != 0)
                    return fail(job, e->path + ": " + strerror(errno));
                // Reopened for fchmod because the umask may have taken bits from the mode given at
                // creation.
                unique_fd made(fs_open_dir_at(parent, leaf));
                if (!made.valid() || fchmod(made.get(), content_dir_mode) != 0)
                    return fail(job, e->path + ": " + strerror(errno));
                break;
            }
            case repo::entry_type::link:
                if (fs_make_symlink_at(parent, leaf, e->target) != 0)
                    return fail(job, e->path + ": " + strerror(errno));
                // The target is not judged yet: a link "a" to "b/x" sorts before "b", so what it
                // leads to does not exist at this point. The caller checks the collected links
                // once the layout is complete.
                links->push_back(e->path);
                break;
            case repo::entry_type::file:
                if (!place_file(job, parent, leaf, *e, placed)) {
                    if (job.why.empty()) job.why = e->path + ": " + strerror(errno);
                    return false;
                }
                break;
        }
    }
    return true;
}

// The record of the laid-out version: every file as it is now.
bool record_of(layout_job &job, std::vector<verified_file> *record) {
    record->clear();
    for (const repo::file_entry &e : *job.listing.entries) {
        if (e.type != repo::entry_type::file) continue;
        size_t slash = e.path.rfind('/');
        unique_fd dir(
            fs_open_dir_below(job.top, slash == std::string::npos ? "" : e.path.substr(0, slash)));
        std::string leaf = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
        struct stat st {};
        // Each file is looked at anew instead of keeping the stat from its placing, since a later
        // entry linked to the same inode has moved its ctime.
        if (!dir.valid() || fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(job, e.path + ": " + strerror(errno));
        record->push_back(verified_file_of(e.path, e.sha256, st));
    }
    return true;
}

}  // namespace

int stage_listed_version(const std::string &asset_dir, const std::string &version,
                         const listed_version &listing, const content_limits &limits,
                         link_sources &sources, std::vector<verified_file> *record,
                         std::set<std::pair<std::string, std::string>> *changed,
                         listed_staging_totals *totals, const staging_progress &placed) {
    unique_fd asset_fd(layout_open_asset_dir(asset_dir, true));
    if (!asset_fd.valid()) return -1;
    // layout_open_asset_dir has created and checked versions/ but returns only the asset
    // directory, so it is opened here once more for the commit.
    unique_fd versions_fd(fs_open_dir_at(asset_fd.get(), "versions"));
    if (!versions_fd.valid()) {
        log_msg(LOG_ERROR, "cannot stage %s in %s: %s", log_quote(version).c_str(),
                log_quote(asset_dir, 300).c_str(), strerror(errno));
        return -1;
    }
    std::string staging = layout_staging_name(version);
    // A leftover of an interrupted staging of this version would make the mkdirat below fail with
    // EEXIST.
    fs_remove_tree_at(asset_fd.get(), staging);
    layout_job job{listing, sources, changed, totals, -1, {}, {}, {}};
    std::vector<std::string> links;
    // Tells content that breaks the rules from a system error such as a full disk. It only picks
    // the log level; both end in -1.
    bool refused = false;
    int result = -1;
    fs_kill_point("the creation of the staging directory");
    unique_fd staged;
    if (mkdirat(asset_fd.get(), staging.c_str(), content_dir_mode) == 0 &&
        (staged = unique_fd(fs_open_dir_at(asset_fd.get(), staging))).valid() &&
        fchmod(staged.get(), content_dir_mode) == 0) {
        job.top = staged.get();
        bool laid_out = lay_out(job, limits, placed, &links);
        refused = !laid_out && !job.why.empty() && job.why.rfind("the version is", 0) == 0;
        for (size_t i = 0; laid_out && i < links.size(); ++i)
            if (!content_link_stays_inside(staged.get(), links[i], &job.why)) {
                job.why = "the link " + log_quote(links[i]) + " " + job.why;
                laid_out = false;
                refused = true;
            }
        content_manifest manifest;
        // Reads the manifest as laid out, not as listed, so a version without a readable one fails
        // here.
        if (laid_out && !content_read_manifest(staged.get(), &manifest, &job.why)) {
            laid_out = false;
            refused = true;
        } else if (laid_out && manifest.content_version != version) {
            // The names must agree because is_complete_version asks the same later: a version
            // committed under another name could not be activated and would be deleted at the next
            // start.
            job.why = "its manifest states content_version " + log_quote(manifest.content_version);
            laid_out = false;
            refused = true;
        } else if (uint32_t stated = 0;
                   laid_out && (!parse_source_type_version(manifest.type_version_text, &stated) ||
                                stated != listing.type_version)) {
            job.why = "its manifest states another type_version than the metadata";
            laid_out = false;
            refused = true;
        }
        if (laid_out)
            result = commit_staged(asset_fd.get(), versions_fd.get(), staged.get(), staging,
                                   version);
    }
    if (result == 0) {
        // The version is complete; its objects leave the area, then its
        // files are recorded as they are. A cut before leaves no record,
        // which costs a copy.
        for (const std::string &sha256 : listing.movable) fs_unlink_at(listing.objects_dir, sha256);
        // The version is in place by now, so a failure here does not undo it: the record is
        // emptied and the staging still succeeds. `job.top` stays usable, as an open descriptor
        // follows its directory through the rename.
        if (!record_of(job, record)) record->clear();
        return 0;
    }
    // A step that failed without a reason of its own, such as the mkdirat, is described by errno.
    if (job.why.empty()) job.why = strerror(errno);
    log_msg(refused ? LOG_WARNING : LOG_ERROR, "%s: %s cannot be staged: %s",
            log_quote(asset_dir, 300).c_str(), log_quote(version).c_str(), job.why.c_str());
    // Removes only the names in the staging directory; data that an older version or the download
    // area also links to stays there. The objects in `movable` have not been unlinked on this
    // path, so another attempt can use them.
    fs_remove_tree_at(asset_fd.get(), staging);
    return -1;
}

}  // namespace ab_server
