// Reading a source folder of the local source's layout: SOURCE/NAME/VERSION/
// with the version's asset_bundle.mf, and the tree of one version as file
// list entries.
#ifndef ASSET_BUNDLE_PUBLISH_SOURCE_TREE_H
#define ASSET_BUNDLE_PUBLISH_SOURCE_TREE_H

#include <cstdint>
#include <string>
#include <vector>

#include "file_list.h"

namespace ab_publish {

struct source_version {
    std::string bundle;
    std::string content_version;
    uint32_t type_version = 0;
    std::string dir;
};

// Every version in `source_dir`, sorted by bundle and version. False (with
// *why) for a name the repository cannot carry or a manifest that is
// missing or states another content version.
bool list_source_versions(const std::string &source_dir, std::vector<source_version> *out,
                          std::string *why);

// The entries of the tree at `dir`, sorted by path: directories, regular
// files (with their size, not yet hashed; mode 0755 when any exec bit is
// set, else 0644) and links as they are. Anything else is refused.
bool read_version_tree(const std::string &dir, std::vector<ab_repository::file_entry> *out,
                       std::string *why);

// Fills in the SHA-256 of every file of `entries`, read from `dir`. False
// (with *why) when one cannot be read or its size changed since the tree
// was read.
bool hash_version_files(const std::string &dir, std::vector<ab_repository::file_entry> *entries,
                        std::string *why);

}  // namespace ab_publish

#endif
