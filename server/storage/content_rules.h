// The rules for content that comes from outside (the local content source
// today, the network later): which entries a version may hold, the modes
// its copy gets, its limits, and how its manifest is read. Whoever brings
// content into the storage area applies these, so that root never copies a
// link out of the source, a device, a set-id bit or an unbounded tree.
#ifndef ASSET_BUNDLE_SERVER_CONTENT_RULES_H
#define ASSET_BUNDLE_SERVER_CONTENT_RULES_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "content_limits.h"

namespace ab_server {

// Limits of one version (settings content_max_*), the publisher's too.
using ab_repository::content_limits;

// A manifest larger than this is refused unread.
constexpr size_t content_manifest_max_bytes = 64 * 1024;

// What a version's entry is to the copy.
enum class content_kind { directory, regular, symlink, refused };

// The kind of an entry of mode `mode` (from lstat). For `refused`, *what
// names it ("a FIFO", "a device", "a socket").
content_kind content_kind_of(mode_t mode, const char **what);

// The mode of a copied file: 0755 when the source has any execute bit,
// 0644 otherwise. Set-id and sticky bits never survive. Directories get
// content_dir_mode.
mode_t content_file_mode(mode_t source_mode);
constexpr mode_t content_dir_mode = 0755;

// Whether the link at `path` (relative to `version_fd`, the top of a copied
// version) resolves, for real and through every link on the way, to an
// existing entry inside the version: the kernel resolves it, following at
// most ab_repository::max_links_in_a_path links as for every path. On
// false, *why says why not.
bool content_link_stays_inside(int version_fd, const std::string &path, std::string *why);

// The running count of a version against its limits.
struct content_tally {
    uint64_t entries = 0;
    uint64_t bytes = 0;
    uint64_t stored_bytes = 0;
};

// Counts one entry at `depth` (1: directly in the version) of apparent size
// `bytes`. False, with *why, when that passes a limit.
bool content_count_entry(content_tally &tally, const content_limits &limits, unsigned depth,
                         uint64_t bytes, std::string *why);
// Counts data actually written. False, with *why, past the limit.
bool content_count_stored(content_tally &tally, const content_limits &limits, uint64_t bytes,
                          std::string *why);

// The values of a version's manifest that the server uses.
struct content_manifest {
    std::string content_version;
    std::string type_version_text;  // as written; "" when missing
    uint32_t type_version = 0;      // the library's reading of it
};

// A manifest's type version as the server takes it: the value of its first
// "type_version" line (as the library reads it) must be an unsigned decimal
// number of at most 32 bits and nothing else. False when it is not.
bool parse_source_type_version(const std::string &value, uint32_t *type_version);

// Reads asset_bundle.mf of the version directory `version_fd`: a regular
// file, opened without following a link and without blocking, of at most
// content_manifest_max_bytes, read the way the library reads a manifest.
// False, with *why, when it is none of that.
bool content_read_manifest(int version_fd, content_manifest *out, std::string *why);

}  // namespace ab_server

#endif
