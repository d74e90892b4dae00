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
space_need reserved_by_others(const check_share &share, const std::string &bundle)
    REQUIRES(share.lock) {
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
    for (;;) {
        std::string reason;
        // On the storage writer, in order with its other changes: one
        // version's room is made at a time.
        auto fits = [&] {
            mutex_lock hold(&share.lock);
            space_need need = reserved_by_others(share, bundle);
            need.download_bytes += plan->need.download_bytes;
            need.storage_bytes += plan->need.storage_bytes;
            if (!space_suffices(setup.area->path(), storage_area, need, setup.free_space_reserve,
                                &reason))
                return false;
            share.reserved[bundle] = plan->need;
            return true;
        };
        removable_version removed;
        room_step step = share.storage.make_room(fits, &tried, &removed);
        if (step == room_step::fits) return true;
        if (step == room_step::full) {
            log_msg(LOG_WARNING, "%s is not downloaded: %s", what.c_str(), reason.c_str());
            return false;
        }
        // What the removed version held is no longer on the device. The
        // other bundles' chunk indexes may still name its files: a chunk is
        // read again and checked whenever it is used.
        std::string dir = layout_version_dir(removed.asset_dir, removed.content_version);
        forget_chunks_below(dir, &chunks.index);
        {
            mutex_lock hold(&share.lock);
            for (auto it = share.objects.begin(); it != share.objects.end();)
                it = it->second.compare(0, dir.size() + 1, dir + "/") == 0 ? share.objects.erase(it)
                                                                           : std::next(it);
        }
        plan_links(share, list, plan);
        {
            mutex_lock hold(&share.lock);
            *objects = objects_on_device(share, *plan);
        }
        if (!plan_version(setup, stop, bundle, version, list, what, *objects, chunks, lists, plan))
            return false;
    }
}

}  // namespace ab_server
