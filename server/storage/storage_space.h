// The free space a download must leave: before the HTTPS source fetches a
// version it adds up what the version will take in the download area and
// in the storage area and refuses it when either would keep less than the
// reserve free (free_space_reserve). When space is short, old versions
// that nothing needs any more are removed first.
#ifndef ASSET_BUNDLE_SERVER_STORAGE_SPACE_H
#define ASSET_BUNDLE_SERVER_STORAGE_SPACE_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ab_server {

// What one version's download takes.
struct space_need {
    uint64_t download_bytes = 0;  // objects and chunks in the download area
    uint64_t storage_bytes = 0;   // its staged copy in the storage area
};

// The bytes a file of `size` bytes (or a directory or link, size 0) is
// counted for: whole blocks of 4 KiB, at least one.
uint64_t space_of_entry(uint64_t size);

// Whether the download area and the storage area (the same file system or
// two) keep at least `reserve` bytes free after `need`. When not, *reason
// says which area, what is needed, free and kept, in one line of text.
bool space_suffices(const std::string &download_area, const std::string &storage_area,
                    const space_need &need, uint64_t reserve, std::string *reason);

// Versions that a cleanup never removes, by bundle name.
using protected_versions = std::map<std::string, std::set<std::string>>;

// A version a cleanup may remove.
struct removable_version {
    std::string bundle_name;
    std::string asset_dir;
    std::string content_version;
};

// The old versions of the storage area `storage_area` (the base directory
// of the asset directories): in every asset directory with an active version, the versions older than it, except
// the newest of them (the previously active one: activation only moves
// forward and its pruning keeps exactly that one) and those `kept` names.
// The active version and those newer than it are never old. Oldest first
// within a bundle.
std::vector<removable_version> old_versions(const std::string &storage_area,
                                            const protected_versions &kept);

}  // namespace ab_server

#endif
