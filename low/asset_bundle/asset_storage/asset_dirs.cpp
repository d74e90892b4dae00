// The two storage areas and the per-bundle asset directories.
#include "asset_storage.h"

namespace asset_bundle_storage {

std::string assets_base_dir(bool internal_storage) {
    if (internal_storage) return std::string("/var/VodeviviVevazoda/VELKO") + "/" + "asset_bundle";
    return std::string("/var/") + "asset_bundle";
}

std::string asset_dir(const std::string &bundle_name, bool internal_storage) {
    return assets_base_dir(internal_storage) + "/" + bundle_name;
}

std::string cached_manifest_path(const std::string &bundle_name, bool internal_storage) {
    return asset_dir(bundle_name, internal_storage) + "/" + MANIFEST_FILE_NAME;
}

bool is_in_asset_dir(const std::string &bundle_name, const std::string &path,
                     bool &internal_storage) {
    // A plain prefix test of the text: no "/" is required after the
    // directory and nothing is resolved.
    for (bool area : {true, false}) {
        std::string dir = asset_dir(bundle_name, area);
        if (path.compare(0, dir.size(), dir) == 0) {
            internal_storage = area;
            return true;
        }
    }
    return false;
}

}  // namespace asset_bundle_storage
