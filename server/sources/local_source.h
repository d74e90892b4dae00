// The content source: a directory SOURCE/NAME/CONTENT_VERSION/ holding the
// files of each version and an asset_bundle.mf with its content_version,
// type_version and type_id.
#ifndef ASSET_BUNDLE_SERVER_LOCAL_SOURCE_H
#define ASSET_BUNDLE_SERVER_LOCAL_SOURCE_H

#include <cstdint>
#include <string>

#include "base/versions.h"

namespace ab_server {

struct source_version {
    std::string content_version;
    std::string dir;  // SOURCE/NAME/CONTENT_VERSION
    uint32_t type_version = 0;
};

// The newest version of `bundle_name` (a valid name) in the source whose
// manifest states `type_version`, or false when there is none. Versions
// with an unusable name, links instead of directories, and versions whose
// manifest is not a small regular file (content_read_manifest), states
// another content version than the directory's name or no valid type
// version, are refused and logged. A bundle directory that is a link is
// refused the same way.
bool newest_source_version(const std::string &source_dir, const std::string &bundle_name,
                           uint32_t type_version, source_version *out);

// Whether the source still holds `version` of the bundle as a usable
// version of `type_version`.
bool source_has_version(const std::string &source_dir, const std::string &bundle_name,
                        const std::string &version, uint32_t type_version);

}  // namespace ab_server

#endif
