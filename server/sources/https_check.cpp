#include "sources/https_check.h"

#include <map>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/versions.h"
#include "sources/https_download.h"
#include "sources/https_plan.h"
#include "sources/https_pool.h"
#include "sources/https_trust.h"
#include "status/status_board.h"

namespace ab_server {

namespace {

namespace repo = ab_repository;

// The newest published version of `bundle` with `type_version`, or null.
const repo::published_version *newest_published(const repo::published_bundle &bundle,
                                                uint32_t type_version) {
    const repo::published_version *best = nullptr;
    for (const repo::published_version &v : bundle.versions)
        if (v.type_version == type_version &&
            (best == nullptr ||
             compare_content_versions(v.content_version, best->content_version) > 0))
            best = &v;
    return best;
}

// The groups of `wanted` by bundle name, in their order: the groups of one
// bundle are worked on one after the other, on one thread.
std::vector<std::vector<const wanted_group *>> by_bundle(const std::vector<wanted_group> &wanted) {
    std::vector<std::vector<const wanted_group *>> bundles;
    std::map<std::string, size_t> at;
    for (const wanted_group &w : wanted) {
        auto [it, added] = at.emplace(w.bundle_name, bundles.size());
        if (added) bundles.emplace_back();
        bundles[it->second].push_back(&w);
    }
    return bundles;
}

// One group: the newest published version it can use, staged unless it is
// staged already, and told to `events`.
void check_group(const download_setup &setup, const std::atomic<bool> &stop,
                 const repo::repository_metadata &metadata, const wanted_group &w,
                 check_share &share, bundle_chunks &chunks, const check_events &events) {
    const repo::published_bundle *bundle = repo::find_bundle(metadata, w.bundle_name);
    const repo::published_version *newest =
        bundle == nullptr ? nullptr : newest_published(*bundle, w.type_version);
    if (newest == nullptr) {
        log_msg(LOG_DEBUG, "the origin has no bundle %s of type version %u",
                log_quote(w.bundle_name).c_str(), w.type_version);
        return;
    }
    if (!any_interested(w.interests, newest->content_version)) return;
    status_work_version(newest->content_version);
    // Held from here on: nothing removes it before it is offered.
    bool staged =
        share.storage.hold_staged(share.hold, w.bundle_name, newest->content_version).present;
    if (!staged) {
        staged = download_version(setup, stop, w.bundle_name, *newest, share, chunks);
        // The version is there: what went wrong on the way is over.
        if (staged) status_work_staged();
    }
    if (staged)
        events.staged(staged_offer{w.bundle_name, w.type_version, newest->content_version});
}

// Runs `work(i)` for every i below `count`, on up to `threads` threads at
// once (the calling thread one of them), each charging its log lines to a
// budget of its own.
void on_threads(unsigned threads, size_t count, std::vector<log_budget> *budgets,
                const std::function<void(size_t)> &work) {
    std::atomic<size_t> next{0};
    auto run = [&](unsigned slot) {
        log_charge charge(budgets != nullptr && slot < budgets->size() ? &(*budgets)[slot]
                                                                       : nullptr);
        for (size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::thread> started;
    for (unsigned slot = 1; slot < threads && slot < count; ++slot) {
        try {
            started.emplace_back(run, slot);
        } catch (const std::system_error &e) {
            log_msg(LOG_WARNING, "cannot start a download thread: %s; fewer bundles at once",
                    e.what());
            break;
        }
    }
    run(0);
    for (std::thread &t : started) t.join();
}

}  // namespace

void run_https_check(const download_setup &setup_in, const std::vector<wanted_group> &wanted,
                     storage_writer &storage, uint64_t hold, const std::atomic<bool> &stop,
                     const metadata_accepted_fn &accepted, const check_events &events) {
    std::vector<std::vector<const wanted_group *>> bundles = by_bundle(wanted);
    download_setup setup = setup_in;
    int64_t deadline = monotonic_ms() + int64_t(setup.check_timeout_s) * 1000;
    setup.transfer.deadline_ms = setup.documents.deadline_ms = setup.retries.deadline_ms = deadline;
    // Every transfer of the check, of every bundle, over the same connections.
    transfer_pool pool(setup.in_flight * setup.parallel_downloads);
    setup.transfer.pool = setup.documents.pool = &pool;
    repo::repository_metadata metadata;
    bool have_metadata = false;
    {
        std::vector<std::string> names;
        for (const auto &groups : bundles) names.push_back(groups.front()->bundle_name);
        status_work_scope status(names);  // a refused metadata is every bundle's error
        have_metadata = fetch_trusted_metadata(setup, stop, accepted, &metadata);
    }
    if (!have_metadata) {
        for (const auto &groups : bundles) events.bundle_done(groups.front()->bundle_name);
        log_msg(LOG_DEBUG, "the check of the origin is done");
        return;
    }
    // What the area must keep: the lists of versions on the device and
    // everything of the versions wanted now. The rest is pruned at the end.
    check_share share(storage, hold);
    {
        std::set<std::string> keep;
        local_objects objects = index_local_objects(setup, metadata, &keep);
        mutex_lock hold_share(&share.lock);
        share.objects = std::move(objects);
        share.keep = std::move(keep);
    }
    on_threads(setup.parallel_downloads, bundles.size(), setup.log_budgets, [&](size_t i) {
        const std::string &name = bundles[i].front()->bundle_name;
        {
            status_work_scope status({name});
            bundle_chunks chunks;
            if (const repo::published_bundle *b = repo::find_bundle(metadata, name))
                for (const repo::published_version &v : b->versions)
                    chunks.published[v.content_version] = v;
            for (const wanted_group *w : bundles[i]) {
                if (stop.load()) break;
                check_group(setup, stop, metadata, *w, share, chunks, events);
            }
        }
        {
            mutex_lock hold_share(&share.lock);
            share.in_use.erase(name);
        }
        events.bundle_done(name);
    });
    std::set<std::string> keep;
    bool prune = false;
    {
        mutex_lock hold_share(&share.lock);
        keep = share.keep;
        prune = share.prune && !stop.load();
    }
    if (prune) setup.area->prune(keep);
    log_msg(LOG_DEBUG, "the check of the origin is done%s",
            prune ? "; the download area keeps only what is wanted" : "");
}

}  // namespace ab_server
