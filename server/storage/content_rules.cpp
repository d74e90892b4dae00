/*
 * Holds the rules for what a bundle version may contain: kinds of entry, file modes, where links
 * may lead, and how much there may be in total. It also reads the version's manifest and parses a
 * type version given as text. Nothing is remembered here between calls; the running totals are in
 * a tally that the caller passes to both counting functions, so one tally must serve one version
 * from start to end.
 */
#include "storage/content_rules.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "asset_storage.h"
#include "base/fs.h"

namespace ab_server {

// *what is set for a refused kind and otherwise left alone. The mode must come from a stat that
// does not follow links, or a symlink would be judged as its target.
content_kind content_kind_of(mode_t mode, const char **what) {
    if (S_ISDIR(mode)) return content_kind::directory;
    if (S_ISREG(mode)) return content_kind::regular;
    if (S_ISLNK(mode)) return content_kind::symlink;
    *what = S_ISFIFO(mode)                   ? "a FIFO"
            : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
            : S_ISSOCK(mode)                 ? "a socket"
                                             : "of an unknown kind";
    return content_kind::refused;
}

// One execute bit for anyone is enough, and everything else in the source mode is dropped,
// set-user-ID included: 04750 becomes 0755, and 0600 becomes 0644.
mode_t content_file_mode(mode_t source_mode) {
    return (source_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ? 0755 : 0644;
}

bool content_link_stays_inside(int version_fd, const std::string &path, std::string *why) {
    open_how how{};
    // O_PATH resolves the path without opening what it leads to, so no read permission is needed.
    // The last link is followed as well, since O_NOFOLLOW is not set.
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // A resolution through ".." fails with EAGAIN when any rename or mount
    // happened meanwhile, anywhere on the system: tried again a bounded
    // number of times.
    long fd = -1;
    for (int attempt = 0; attempt < 64; ++attempt) {
        fd = syscall(SYS_openat2, version_fd, path.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) break;
    }
    // The descriptor only proves that the path resolves inside the version. When all 64 attempts
    // end in EAGAIN, the link is refused with the general reason below.
    if (fd >= 0) {
        close(static_cast<int>(fd));
        return true;
    }
    *why = errno == EXDEV    ? "leads out of the version"
           : errno == ENOENT ? "leads nowhere"
           : errno == ELOOP  ? ab_repository::too_many_links_reason()
                             : std::string("cannot be resolved: ") + strerror(errno);
    return false;
}

bool content_count_entry(content_tally &tally, const content_limits &limits, unsigned depth,
                         uint64_t bytes, std::string *why) {
    // Limits are inclusive: a depth equal to max_depth passes. An entry that is too deep is
    // refused before it is counted.
    if (depth > limits.max_depth) {
        *why = "deeper than " + std::to_string(limits.max_depth) + " levels";
        return false;
    }
    // The count is raised even when the entry is refused, so a tally past its limit keeps
    // refusing.
    if (++tally.entries > limits.max_entries) {
        *why = "more than " + std::to_string(limits.max_entries) + " entries";
        return false;
    }
    tally.bytes += bytes;
    if (tally.bytes > limits.max_bytes) {
        *why = "more than " + std::to_string(limits.max_bytes) + " bytes";
        return false;
    }
    return true;
}

bool content_count_stored(content_tally &tally, const content_limits &limits, uint64_t bytes,
                          std::string *why) {
    // Counted apart from tally.bytes and held to a limit of its own.
    tally.stored_bytes += bytes;
    if (tally.stored_bytes <= limits.max_stored_bytes) return true;
    *why = "more than " + std::to_string(limits.max_stored_bytes) + " bytes of data";
    return false;
}

namespace {

// The first value given for `key`, read as the library reads a manifest
// file: in pieces of at most 255 bytes, each ending at a line feed.
std::string manifest_value(const std::string &text, const char *key) {
    std::string value;
    char piece[256];
    size_t at = 0;
    while (at < text.size()) {
        size_t length = 0;
        // One byte is kept for the terminator. A line of 300 bytes with its line feed comes as
        // pieces of 255 and 45, and the second is parsed as if it were a line itself.
        while (length < sizeof piece - 1 && at < text.size()) {
            piece[length++] = text[at++];
            if (piece[length - 1] == '\n') break;
        }
        piece[length] = '\0';
        if (asset_bundle_storage::parse_manifest_line(piece, key, &value) == 0) break;
    }
    return value;
}

}  // namespace

// Only a manifest that cannot be read gives false; a missing key does not. *out is written at the
// end, so a failure leaves it as it was.
bool content_read_manifest(int version_fd, content_manifest *out, std::string *why) {
    std::string text;
    std::string reason;
    if (fs_read_regular_at(version_fd, asset_bundle_storage::MANIFEST_FILE_NAME,
                           content_manifest_max_bytes, &text, &reason) != 0) {
        *why = "its manifest: " + reason;
        return false;
    }
    content_manifest manifest;
    manifest.content_version = manifest_value(text, "content_version");
    manifest.type_version_text = manifest_value(text, "type_version");
    manifest.type_version = asset_bundle_storage::parse_type_version(manifest.type_version_text);
    *out = manifest;
    return true;
}

bool parse_source_type_version(const std::string &value, uint32_t *type_version) {
    // Digits alone are let through, as stoull would also take a sign or leading spaces. Ten digits
    // are enough for UINT32_MAX and cannot overflow stoull, which would throw.
    if (value.empty() || value.size() > 10 ||
        value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    uint64_t number = std::stoull(value);
    // Ten digits can still be too large: 4294967295 passes and 4294967296 is refused.
    if (number > UINT32_MAX) return false;
    *type_version = static_cast<uint32_t>(number);
    return true;
}

}  // namespace ab_server
