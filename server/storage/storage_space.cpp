/*
 * Compares what a download needs with what statvfs reports for each file system, and separately
 * lists the versions a cleanup may take. Both answers are read from the disk on each call and no
 * state is kept, so they hold only for the moment they were given. Nothing is removed here:
 * old_versions returns candidates and leaves the removal to its caller.
 */
#include "storage/storage_space.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "base/fs.h"
#include "storage/layout.h"
#include "base/versions.h"
#include "base/log.h"
#include "base/names.h"

namespace ab_server {

namespace {

constexpr uint64_t block_bytes = 4096;

// The free bytes of the file system of `path`, or of its nearest existing
// parent while it does not exist yet; its device in *device.
bool free_bytes(std::string path, uint64_t *free, dev_t *device, std::string *why) {
    // Each turn cuts off the last component: /a/b/c is tried, then /a/b, /a and /. Free space is
    // f_bavail, the blocks open to unprivileged processes, in units of f_frsize.
    for (;;) {
        struct statvfs fs {};
        struct stat st {};
        if (statvfs(path.c_str(), &fs) == 0 && stat(path.c_str(), &st) == 0) {
            *free = uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize);
            *device = st.st_dev;
            return true;
        }
        size_t slash = path.rfind('/');
        // Only ENOENT moves on to the parent. Any other error, a relative path with no slash left,
        // or / itself ends the search, and *why names the path that was tried last.
        if (errno != ENOENT || slash == std::string::npos || path == "/") {
            *why = log_quote(path, 300) + ": " + strerror(errno);
            return false;
        }
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

std::string bytes_text(uint64_t n) { return std::to_string(n) + " byte(s)"; }

}  // namespace

uint64_t space_of_entry(uint64_t size) {
    // Rounds up to whole blocks: 4097 gives (4097 + 4095) / 4096 = 2 blocks, 8192 bytes. Size 0
    // would give no block, so the max makes it one, 4096 bytes.
    return std::max<uint64_t>(1, (size + block_bytes - 1) / block_bytes) * block_bytes;
}

bool space_suffices(const std::string &download_area, const std::string &storage_area,
                    const space_need &need, uint64_t reserve, std::string *reason) {
    uint64_t download_free = 0, storage_free = 0;
    dev_t download_device = 0, storage_device = 0;
    std::string why;
    if (!free_bytes(download_area, &download_free, &download_device, &why) ||
        !free_bytes(storage_area, &storage_free, &storage_device, &why)) {
        *reason = "cannot measure the free space: " + why;
        return false;
    }
    struct area {
        const char *what;
        const std::string &path;
        uint64_t needed, free;
    };
    std::vector<area> areas;
    // On one device both needs draw on the same free bytes, so they are added up: needs of 6 and 6
    // with 10 free would each pass alone but fail together.
    if (download_device == storage_device) {
        areas.push_back({"the storage area (with the download area)", storage_area,
                         need.download_bytes + need.storage_bytes, storage_free});
    } else {
        areas.push_back({"the download area", download_area, need.download_bytes, download_free});
        areas.push_back({"the storage area", storage_area, need.storage_bytes, storage_free});
    }
    for (const area &a : areas) {
        // The first test keeps the unsigned subtraction from wrapping. With 100 free and 60
        // needed, a reserve of 40 passes and one of 41 does not.
        if (a.free >= a.needed && a.free - a.needed >= reserve) continue;
        *reason = "not enough space: " + std::string(a.what) + " " + log_quote(a.path, 300) +
                  " needs " + bytes_text(a.needed) + " and has " + bytes_text(a.free) +
                  " free, of which " + bytes_text(reserve) + " stay free";
        return false;
    }
    return true;
}

std::vector<removable_version> old_versions(const std::string &storage_area,
                                            const protected_versions &kept) {
    std::vector<removable_version> old;
    for (const std::string &name : fs_list_dir(storage_area)) {
        if (!is_valid_bundle_name(name, nullptr)) continue;
        std::string asset_dir = storage_area + "/" + name;
        std::string active = layout_active_version(asset_dir);
        // Without an active version there is nothing to be older than, so the bundle offers no
        // candidates.
        if (active.empty()) continue;
        std::vector<std::string> older;
        for (const std::string &version : fs_list_dir(layout_versions_dir(asset_dir)))
            if (compare_content_versions(version, active) < 0) older.push_back(version);
        std::sort(older.begin(), older.end(), [](const std::string &a, const std::string &b) {
            return compare_content_versions(a, b) < 0;
        });
        // The sort put the newest last. With 1, 2, 3 and 4 stored and 3 active, older is 1, 2 and
        // only 1 remains. `kept` is applied afterwards, so a protected version does not change
        // which one is spared here.
        if (!older.empty()) older.pop_back();  // the previously active one
        auto protect = kept.find(name);
        for (const std::string &version : older)
            if (protect == kept.end() || protect->second.count(version) == 0)
                old.push_back({name, asset_dir, version});
    }
    return old;
}

}  // namespace ab_server
