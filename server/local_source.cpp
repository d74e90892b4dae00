#include "local_source.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "log.h"
#include "names.h"

namespace ab_server {

int compare_content_versions(const std::string &a, const std::string &b) {
    return strverscmp(a.c_str(), b.c_str());
}

bool newest_source_version(const std::string &source_dir, const std::string &bundle_name,
                           uint32_t type_version, source_version *out) {
    std::string bundle_dir = source_dir + "/" + bundle_name;
    DIR *dir = opendir(bundle_dir.c_str());
    if (dir == nullptr) {
        if (errno != ENOENT)
            log_msg(LOG_WARNING, "cannot read the source %s: %s", bundle_dir.c_str(),
                    strerror(errno));
        else
            log_msg(LOG_DEBUG, "the source has no bundle %s", log_quote(bundle_name).c_str());
        return false;
    }
    bool found = false;
    source_version best;
    while (dirent *entry = readdir(dir)) {
        std::string version = entry->d_name;
        if (version == "." || version == "..") continue;
        std::string version_dir = bundle_dir + "/" + version;
        struct stat st {};
        if (stat(version_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string why;
        if (!is_valid_source_version(version, &why)) {
            log_msg(LOG_WARNING, "source version %s of bundle %s refused: %s",
                    log_quote(version).c_str(), log_quote(bundle_name).c_str(), why.c_str());
            continue;
        }
        std::string manifest = version_dir + "/" + asset_bundle_storage::MANIFEST_FILE_NAME;
        std::string stated = asset_bundle_intern::get_content_version_from_manifest_file(manifest);
        if (stated != version) {
            log_msg(
                LOG_WARNING,
                "source version %s of bundle %s refused: its manifest states content_version %s",
                log_quote(version).c_str(), log_quote(bundle_name).c_str(),
                log_quote(stated).c_str());
            continue;
        }
        if (asset_bundle_intern::get_type_version_from_manifest_file(manifest) != type_version)
            continue;
        if (!found || compare_content_versions(version, best.content_version) > 0) {
            best.content_version = version;
            best.dir = version_dir;
            best.type_version = type_version;
            found = true;
        }
    }
    closedir(dir);
    if (found) *out = best;
    return found;
}

}  // namespace ab_server
