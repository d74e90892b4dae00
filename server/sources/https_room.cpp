#include "sources/https_room.h"

#include <iterator>
#include <utility>

#include "asset_bundle/asset_bundle_intern.h"
#include "base/log.h"
#include "storage/layout.h"

namespace ab_server {

namespace {

namespace repo = ab_repository;

// The space the versions of the other bundles under way were granted.
space_need reserved_by_others(const check_share &share, const std::string &bundle) {
    space_need others;
    for (const auto &[name, need] : share.reserved) {
        if (name == bundle) continue;
        others.download_bytes += need.download_bytes;
        others.storage_bytes += need.storage_bytes;
    }
    return others;
}

}  // namespace

bool make_room(const download_setup &setup, const std::atomic<bool> &stop,
               const std::string &bundle, const repo::published_version &version,
               const repo::file_list &list, const std::string &what, check_share &share,
               bundle_chunks &chunks, chunk_lists *lists, version_plan *plan,
               local_objects *objects) {
    std::string storage_area = asset_bundle_intern::get_assets_base_dir(setup.internal_storage);
    std::set<std::pair<std::string, std::string>> tried;
    std::unique_lock<std::mutex> storage(share.storage);
    for (;;) {
        std::string reason;
        std::vector<removable_version> old;
        {
            std::lock_guard<std::mutex> hold(share.lock);
            space_need need = reserved_by_others(share, bundle);
            need.download_bytes += plan->need.download_bytes;
            need.storage_bytes += plan->need.storage_bytes;
            if (space_suffices(setup.area->path(), storage_area, need, setup.free_space_reserve,
                               &reason)) {
                share.reserved[bundle] = plan->need;
                return true;
            }
            old = old_versions(storage_area, share.kept);
        }
        const removable_version *next = nullptr;
        for (const removable_version &v : old)
            if (tried.insert({v.bundle_name, v.content_version}).second) {
                next = &v;
                break;
            }
        if (next == nullptr) {
            log_msg(LOG_WARNING, "%s is not downloaded: %s", what.c_str(), reason.c_str());
            return false;
        }
        std::string dir = layout_version_dir(next->asset_dir, next->content_version);
        log_msg(LOG_INFO, "bundle %s: removing the old version %s to make room",
                log_quote(next->bundle_name).c_str(), log_quote(next->content_version).c_str());
        if (layout_remove_version(next->asset_dir, next->content_version) != 0) continue;
        // The other bundles' chunk indexes may still name its files: a
        // chunk is read again and checked whenever it is used.
        forget_chunks_below(dir, &chunks.index);
        {
            std::lock_guard<std::mutex> hold(share.lock);
            for (auto it = share.objects.begin(); it != share.objects.end();)
                it = it->second.compare(0, dir.size() + 1, dir + "/") == 0 ? share.objects.erase(it)
                                                                           : std::next(it);
            *objects = objects_on_device(share, *plan);
        }
        storage.unlock();
        bool planned =
            plan_version(setup, stop, bundle, version, list, what, *objects, chunks, lists, plan);
        storage.lock();
        if (!planned) return false;
    }
}

}  // namespace ab_server
