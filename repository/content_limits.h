// The limits of one version of content: a device applies them to every
// version it takes (its settings content_max_*, from a source folder or a
// repository alike), the publisher to every version it publishes. One
// definition of their defaults and of how they are set, so that what a
// device with default settings refuses is never published.
#ifndef ASSET_BUNDLE_REPOSITORY_CONTENT_LIMITS_H
#define ASSET_BUNDLE_REPOSITORY_CONTENT_LIMITS_H

#include <cstdint>
#include <string>
#include <vector>

namespace ab_repository {

// The kernel follows at most this many links while it resolves one path
// and fails with ELOOP beyond (MAXSYMLINKS). A link counts itself: a chain
// of 40 links resolves, one of 41 does not.
constexpr unsigned max_links_in_a_path = 40;
// Why a link that takes more than that is refused, in the same words
// wherever it is found.
std::string too_many_links_reason();

struct content_limits {
    uint64_t max_depth = 32;                 // directory levels: components of a path
    uint64_t max_entries = 100000;           // files, directories and links
    uint64_t max_bytes = 4ull << 30;         // the sizes of the files, holes counted
    uint64_t max_stored_bytes = 4ull << 30;  // the data a copy stores, holes not counted
    // The bytes of a file list itself; no setting changes it.
    uint64_t max_file_list_bytes = 16 * 1024 * 1024;
};

// The most the files of a listed version may hold: a download writes
// every byte of them, so it is bounded by both byte limits.
uint64_t max_listed_bytes(const content_limits &limits);

// One limit that a setting of the server (KEY) and an option of the
// publisher (OPTION) set to a number from 1 to `max`.
struct content_limit_setting {
    const char *key;     // "content_max_depth"
    const char *option;  // "--content-max-depth"
    const char *help;    // what it bounds
    uint64_t content_limits::*field;
    uint64_t max;
};

// The settable limits: depth, entries, bytes, stored bytes.
const std::vector<content_limit_setting> &content_limit_settings();

// The setting of `key`, or null.
const content_limit_setting *find_content_limit(const std::string &key);

// Sets the limit to `text`. False, with *why, when it is not a decimal
// number from 1 to the setting's max.
bool set_content_limit(const content_limit_setting &setting, const std::string &text,
                       content_limits *limits, std::string *why);

}  // namespace ab_repository

#endif
