/*
 * Takes one published version from its file list to a staged version, each step filling what the
 * next one reads: the list gives the plan its objects, and the plan with the objects on the device
 * decides what is gathered. Shared state is changed here under share.lock in short blocks between
 * the steps, so other bundles go on meanwhile.
 */
#include "sources/https_download.h"

#include "base/log.h"
#include "sources/https_assembly.h"
#include "sources/https_gather.h"
#include "sources/https_plan.h"
#include "sources/https_room.h"

namespace ab_server {

namespace repo = ab_repository;

bool download_version(const download_setup &setup, const std::atomic<bool> &stop,
                      const std::string &bundle, const repo::published_version &version,
                      check_share &share, bundle_chunks &chunks) {
    std::string what = "bundle " + log_quote(bundle) + ": " + log_quote(version.content_version);
    auto lists_unknown = [&] {
        mutex_lock hold(&share.lock);
        // One such failure turns off pruning for the whole check: share.keep would lack this
        // version's files, and the prune removes what is not in it.
        share.prune = false;  // its parts may be wanted still
        return false;
    };
    repo::file_list list;
    std::string list_bytes;
    if (!fetch_file_list(setup, stop, bundle, version, what, &list, &list_bytes))
        return lists_unknown();
    version_plan plan;
    chunk_lists lists;
    if (!list_objects(list, what, &plan.objects)) return lists_unknown();
    plan_links(share, list, &plan);
    local_objects objects;
    {
        // Before the area is looked at: what the version has there stays.
        mutex_lock hold(&share.lock);
        std::set<std::string> &mine = share.in_use[bundle];
        mine.insert(version.file_list.sha256);
        for (const auto &[sha256, size] : plan.objects) mine.insert(sha256);
        objects = objects_on_device(share, plan);
    }
    if (!plan_version(setup, stop, bundle, version, list, what, objects, chunks, &lists, &plan))
        return lists_unknown();
    {
        // Known now: the area keeps what the version has there, whatever comes.
        mutex_lock hold(&share.lock);
        share.in_use[bundle].insert(plan.keep.begin(), plan.keep.end());
        share.keep.insert(plan.keep.begin(), plan.keep.end());
    }
    // Stops at the first step that fails: nothing is gathered without room, and nothing is staged
    // after a failed gathering. The prune stays allowed, as share.keep already names this
    // version's files.
    bool staged = make_room(setup, stop, bundle, version, list, what, share, chunks, &lists, &plan,
                            &objects) &&
                  (list.format != repo::FORMAT_FILE_LIST
                       ? gather_chunked_objects(setup, stop, share, bundle, list, plan, objects,
                                                chunks, &lists, what)
                       : gather_whole_objects(setup, stop, share, plan, objects, what)) &&
                  stage_downloaded(setup, bundle, version, list, plan, what, share, lists, chunks);
    mutex_lock hold(&share.lock);
    // Merged again because make_room was handed the plan to change.
    share.keep.insert(plan.keep.begin(), plan.keep.end());
    // Given back on failure too, or other bundles would go on counting this space as taken.
    share.reserved.erase(bundle);
    if (staged) log_msg(LOG_INFO, "%s staged", what.c_str());
    return staged;
}

}  // namespace ab_server
