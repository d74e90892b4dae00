/*
 * Finds versions of a bundle in a local source tree laid out as SOURCE/BUNDLE/VERSION. A directory
 * counts only if its name is a valid version, its manifest states that same version and its
 * type_version parses; both lookups share this test and then compare the type with the one asked
 * for. Nothing is cached, so each call reads the disk again.
 */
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

// strverscmp compares runs of digits as numbers, so "1.9" sorts before "1.10", where a plain
// string comparison would put it after.
int compare_content_versions(const std::string &a, const std::string &b) {
    return strverscmp(a.c_str(), b.c_str());
}

// Leading zeros are accepted, so "007" gives 7. On failure *type_version is left untouched.
bool parse_source_type_version(const std::string &value, uint32_t *type_version) {
    if (value.empty() || value.size() > 10 ||
        value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Cannot throw: at most ten digits get here, and 9999999999 fits in 64 bits. The next test
    // then refuses 4294967296 and above.
    uint64_t number = std::stoull(value);
    if (number > UINT32_MAX) return false;
    *type_version = static_cast<uint32_t>(number);
    return true;
}

namespace {

// Why the version directory cannot be offered, or "" when it can; then
// *type_version is what its manifest states.
std::string unusable_version(const std::string &version, const std::string &version_dir,
                             uint32_t *type_version) {
    std::string why;
    if (!is_valid_source_version(version, &why)) return why;
    std::string manifest = version_dir + "/" + asset_bundle_storage::MANIFEST_FILE_NAME;
    std::string stated = asset_bundle_intern::get_content_version_from_manifest_file(manifest);
    // The directory name alone is not believed: a renamed copy would otherwise be offered under a
    // version its manifest does not state.
    if (stated != version) return "its manifest states content_version " + log_quote(stated);
    std::string type_text = asset_bundle_storage::read_manifest_value(manifest, "type_version");
    if (!parse_source_type_version(type_text, type_version))
        return "its manifest states no valid type_version";
    return std::string();
}

}  // namespace

bool source_has_version(const std::string &source_dir, const std::string &bundle_name,
                        const std::string &version, uint32_t type_version) {
    std::string version_dir = source_dir + "/" + bundle_name + "/" + version;
    struct stat st {};
    uint32_t stated = 0;
    // The order matters: `stated` is filled by unusable_version and means something only once that
    // has returned "".
    return stat(version_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           unusable_version(version, version_dir, &stated).empty() && stated == type_version;
}

bool newest_source_version(const std::string &source_dir, const std::string &bundle_name,
                           uint32_t type_version, source_version *out) {
    std::string bundle_dir = source_dir + "/" + bundle_name;
    DIR *dir = opendir(bundle_dir.c_str());
    if (dir == nullptr) {
        // A missing bundle directory is an ordinary case and logged only for debugging; other
        // errors deserve a warning.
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
        uint32_t stated_type = 0;
        std::string why = unusable_version(version, version_dir, &stated_type);
        if (!why.empty()) {
            log_msg(LOG_WARNING, "source version %s of bundle %s refused: %s",
                    log_quote(version).c_str(), log_quote(bundle_name).c_str(), why.c_str());
            // One bad version does not end the search; the remaining entries can still supply a
            // result.
            continue;
        }
        // Usable but meant for another type version, so it is passed over without a warning.
        if (stated_type != type_version) continue;
        if (!found || compare_content_versions(version, best.content_version) > 0) {
            best.content_version = version;
            best.dir = version_dir;
            best.type_version = type_version;
            found = true;
        }
    }
    closedir(dir);
    // *out is written only on success, so the caller's value survives a failed search.
    if (found) *out = best;
    return found;
}

}  // namespace ab_server
