// Where the active content of a bundle lies, and its content version, read
// straight from the storage areas (internal storage first, then /var).
#include <unistd.h>

#include <new>
#include <string>

#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/asset_bundle_platform.h"
#include "asset_storage.h"
#include "debug_handle.h"
#include "server_link.h"

namespace asset_bundle_client {

namespace {

struct active_content {
    std::string dir;      // ASSET_DIR "/active"
    std::string version;  // the content version of ASSET_DIR's manifest
};

// The first storage area whose "active" entry exists (any kind of file) and
// whose manifest names a content version of exactly `type_version`.
bool find_active_content(const char *bundle_name, uint32_t type_version, active_content *found) {
    namespace storage = asset_bundle_storage;
    for (bool internal_storage : {true, false}) {
        std::string dir = storage::asset_dir(bundle_name, internal_storage) + "/" + "active";
        if (access(dir.c_str(), F_OK) != 0) continue;
        // Both values from one reading, so they belong to the same manifest
        // even while the server switches content.
        storage::manifest_versions manifest =
            storage::read_manifest_versions(storage::cached_manifest_path(bundle_name, internal_storage));
        if (manifest.content_version.empty() || manifest.type_version != type_version) continue;
        found->dir = std::move(dir);
        found->version = std::move(manifest.content_version);
        return true;
    }
    return false;
}

enum class answer { dir, version };

int query_active_content(const char *bundle_name, uint32_t type_version, char **result,
                         answer wanted) {
    debug_handle_init();
    if (!cstr_is_set(bundle_name) || result == nullptr) return -2;
    active_content found;
    try {
        if (!find_active_content(bundle_name, type_version, &found)) {
            *result = nullptr;
            return 1;
        }
    } catch (const std::bad_alloc &) {
        *result = nullptr;
        return -3;
    }
    // Each answer has its own allocation site, so the allocator's records
    // tell the two apart.
    char *copy = wanted == answer::dir ? slab_dstrdup(found.dir.c_str(), ALLOC_FILE, __LINE__)
                                       : slab_dstrdup(found.version.c_str(), ALLOC_FILE, __LINE__);
    *result = copy;
    return copy != nullptr ? 0 : -3;
}

}  // namespace

}  // namespace asset_bundle_client

using namespace asset_bundle_client;

extern "C" int asset_bundle_get_active_content_dir(const char *bundle_name, uint32_t type_version,
                                                   char **result) {
    return query_active_content(bundle_name, type_version, result, answer::dir);
}

extern "C" int asset_bundle_get_active_content_version(const char *bundle_name,
                                                       uint32_t type_version, char **result) {
    return query_active_content(bundle_name, type_version, result, answer::version);
}
