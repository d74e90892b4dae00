// The content source that is a folder: SOURCE/NAME/CONTENT_VERSION/ holds
// the files of each version and an asset_bundle.mf with its
// content_version, type_version and type_id. A check reads the manifests on
// the check worker and has the storage writer copy the versions wanted.
#ifndef ASSET_BUNDLE_SERVER_LOCAL_SOURCE_H
#define ASSET_BUNDLE_SERVER_LOCAL_SOURCE_H

#include <cstdint>
#include <string>

#include "base/mutex.h"
#include "base/settings.h"
#include "sources/content_source.h"
#include "storage/storage_writer.h"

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

class local_source final : public content_source {
public:
    local_source(const server_settings &settings, storage_writer &storage)
        : source_dir_(settings.source_dir), storage_(storage), limits_(settings.content) {}

    std::string where() const override { return source_dir_; }
    // The folder must be a directory the server can read.
    int start() override;
    int reload(const server_settings &settings) override EXCLUDES(limits_mu_);
    void stop() override {}
    void check(const check_request &request, const check_events &events) override;
    bool still_offered(const std::string &bundle_name, const std::string &version,
                       uint32_t type_version) const override {
        return source_has_version(source_dir_, bundle_name, version, type_version);
    }

private:
    // One group: the newest source version, staged or held, and told.
    void check_group(const wanted_group &group, uint64_t hold,
                     const ab_repository::content_limits &limits, const check_events &events);

    const std::string source_dir_;  // a restart changes it
    storage_writer &storage_;
    // The content limits of the next check, set by a reload.
    mutable mutex limits_mu_;
    ab_repository::content_limits limits_ GUARDED_BY(limits_mu_);
};

}  // namespace ab_server

#endif
