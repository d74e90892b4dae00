// The exported directory and manifest functions. Memory exhaustion never
// leaves them as an exception: they answer as for a missing value.
#include <new>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"

namespace asset_bundle_intern {

namespace storage = asset_bundle_storage;

// The try spans the whole body, so running out of memory while the path is being joined also ends
// in the handler.
std::string get_assets_base_dir(bool internal_storage) try {
    return storage::assets_base_dir(internal_storage);
} catch (const std::bad_alloc &) {
    return std::string();
}

std::string get_asset_dir(const std::string &bundle_name, bool internal_storage) try {
    return storage::asset_dir(bundle_name, internal_storage);
} catch (const std::bad_alloc &) {
    return std::string();
}

bool is_in_asset_dir(const std::string &bundle_name, const std::string &path,
                     bool &internal_storage) try {
    // The storage function sets internal_storage only on a match, after its allocations, so
    // whenever the answer is false the caller's flag keeps its old value.
    return storage::is_in_asset_dir(bundle_name, path, internal_storage);
} catch (const std::bad_alloc &) {
    return false;
}

std::string get_content_version_from_manifest_file(const std::string &path) try {
    return storage::content_version_from_manifest_file(path);
} catch (const std::bad_alloc &) {
    return std::string();
}

uint32_t get_type_version_from_manifest_file(const std::string &path) try {
    return storage::type_version_from_manifest_file(path);
} catch (const std::bad_alloc &) {
    // A file without a usable type_version gives 0 as well, so callers cannot tell the two cases
    // apart here.
    return 0;
}

std::string get_content_version_from_cached_manifest(const std::string &bundle_name,
                                                     bool internal_storage) try {
    // The path is built inside the try too: bundle "demo" outside internal storage reads
    // /var/asset_bundle/demo/asset_bundle.mf.
    return storage::content_version_from_manifest_file(
        storage::cached_manifest_path(bundle_name, internal_storage));
} catch (const std::bad_alloc &) {
    return std::string();
}

uint32_t get_type_version_from_cached_manifest(const std::string &bundle_name,
                                               bool internal_storage) try {
    return storage::type_version_from_manifest_file(
        storage::cached_manifest_path(bundle_name, internal_storage));
} catch (const std::bad_alloc &) {
    return 0;
}

std::string get_type_id_from_cached_manifest(const std::string &bundle_name,
                                             bool internal_storage) try {
    // Read by key and returned as text, without a number conversion. The value ends at white space
    // or "#", so "type_id: 12 # old" gives "12".
    return storage::read_manifest_value(storage::cached_manifest_path(bundle_name, internal_storage),
                                        "type_id");
} catch (const std::bad_alloc &) {
    return std::string();
}

}  // namespace asset_bundle_intern
