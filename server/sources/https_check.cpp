#include "sources/https_check.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <system_error>
#include <thread>

#include "base/clock.h"
#include "sources/download_area.h"
#include "base/fs.h"
#include "storage/layout.h"
#include "sources/local_source.h"
#include "base/log.h"
#include "status/status_board.h"
#include "trust.h"

namespace ab_server {

namespace {

namespace repo = ab_repository;

const char trust_file_name[] = "trust";
const char metadata_file_name[] = "metadata.json";  // the last accepted
std::string trust_path(const std::string &area) { return area + "/" + trust_file_name; }

// The fetched metadata, when a trusted key signed it and the trust state
// allows it; the state is kept when it changed.
bool fetch_metadata(const download_setup &setup, const std::atomic<bool> &stop,
                    const metadata_accepted_fn &accepted, repo::repository_metadata *out) {
    std::string signatures, metadata;
    transfer_outcome got = with_retries(setup.retries, stop, "metadata.json.sig", [&] {
        return https_get(setup.documents, https_join(setup.base_url, repo::SIGNATURES_FILE_NAME),
                         repo::MAX_SIGNATURES_BYTES, &signatures);
    });
    if (got.status == transfer_status::done)
        got = with_retries(setup.retries, stop, "metadata.json", [&] {
            return https_get(setup.documents, https_join(setup.base_url, repo::METADATA_FILE_NAME),
                             setup.metadata_max_bytes, &metadata);
        });
    if (got.status != transfer_status::done) {
        if (got.status == transfer_status::refused)
            log_msg(LOG_WARNING, "the origin's metadata is refused: %s", got.why.c_str());
        return false;
    }
    repo::trust_state state;
    std::string saved, why;
    // Only a state that does not exist yet starts afresh: one that cannot
    // be read or parsed (a link, out of descriptors) would let an origin
    // roll the device back.
    bool unreadable = false;
    if (fs_read_file(trust_path(setup.area), &saved))
        unreadable = !repo::parse_trust_state(saved, &state, &why);
    else if (errno != ENOENT)
        unreadable = true, why = strerror(errno);
    if (unreadable) {
        log_msg(LOG_ERROR, "the trust state %s is unreadable (%s); no metadata is accepted",
                trust_path(setup.area).c_str(), log_quote(why, 300).c_str());
        return false;
    }
    repo::trust_inputs inputs;
    inputs.directory_keys = setup.directory_keys;
    inputs.now = time(nullptr);
    inputs.clock_floor = repo::repository_build_time();
    inputs.max_metadata_bytes = setup.metadata_max_bytes;
    inputs.max_validity_days = setup.metadata_max_validity_days;
    repo::trust_result result = repo::accept_metadata(metadata, signatures, inputs, state);
    if (!result.accepted) {
        // The refusal may quote the origin's bytes, signed or not.
        log_msg(LOG_WARNING, "the origin's metadata is refused: %s",
                log_quote(result.why, 300).c_str());
        return false;
    }
    if (result.clock_unset)
        log_msg(LOG_WARNING,
                "the clock is before the server's build date: metadata expiry is not checked");
    if (!result.unchanged) {
        if (fs_replace_file(setup.area, metadata_file_name, metadata, 0600) != 0 ||
            fs_replace_file(setup.area, trust_file_name, repo::trust_state_to_json(result.state),
                            0600) != 0) {
            log_msg(LOG_ERROR, "cannot keep the trust state: %s; the metadata is not used",
                    strerror(errno));
            return false;
        }
        for (const std::string &warning : result.warnings)
            log_msg(LOG_WARNING, "metadata version %llu: %s",
                    static_cast<unsigned long long>(result.metadata.version), warning.c_str());
        log_msg(LOG_INFO, "metadata version %llu accepted, signed by %s key %s",
                static_cast<unsigned long long>(result.metadata.version),
                result.signed_by_root ? "root" : "online", result.signed_by.substr(0, 16).c_str());
    } else if (repo::repository_metadata kept; !load_accepted_metadata(setup.area, &kept)) {
        // Seen before, but the copy kept of it is lost (a crash between the
        // two files, say): keep it again.
        if (fs_replace_file(setup.area, metadata_file_name, metadata, 0600) != 0)
            log_msg(LOG_WARNING, "cannot keep the accepted metadata: %s", strerror(errno));
    }
    // What the origin offers is this metadata, whether or not it is new.
    accepted(result.metadata);
    *out = result.metadata;
    return true;
}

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
std::vector<std::vector<const https_wanted *>> by_bundle(const std::vector<https_wanted> &wanted) {
    std::vector<std::vector<const https_wanted *>> bundles;
    std::map<std::string, size_t> at;
    for (const https_wanted &w : wanted) {
        auto [it, added] = at.emplace(w.bundle_name, bundles.size());
        if (added) bundles.emplace_back();
        bundles[it->second].push_back(&w);
    }
    return bundles;
}

// One group: the newest published version it can use, staged unless it is
// staged already, and told to `events`.
void check_group(const download_setup &setup, const std::atomic<bool> &stop,
                 const repo::repository_metadata &metadata, const https_wanted &w,
                 check_share &share, bundle_chunks &chunks, const https_check_events &events) {
    const repo::published_bundle *bundle = repo::find_bundle(metadata, w.bundle_name);
    const repo::published_version *newest =
        bundle == nullptr ? nullptr : newest_published(*bundle, w.type_version);
    if (newest == nullptr) {
        log_msg(LOG_DEBUG, "the origin has no bundle %s of type version %u",
                log_quote(w.bundle_name).c_str(), w.type_version);
        return;
    }
    bool offered = false;
    for (const interest &i : w.interests)
        offered = offered || is_offered(newest->content_version, i.content_version, &i.declined);
    if (!offered) return;
    status_work_version(newest->content_version);
    std::string asset_dir = layout_asset_dir(w.bundle_name, setup.internal_storage);
    bool staged = false;
    {
        // Kept from here on: no other bundle's room-making removes it.
        std::lock_guard<std::mutex> storage(share.storage);
        std::lock_guard<std::mutex> hold(share.lock);
        staged = layout_has_version(asset_dir, newest->content_version);
        if (staged) share.kept[w.bundle_name].insert(newest->content_version);
    }
    if (!staged) {
        staged = download_version(setup, stop, w.bundle_name, *newest, share, chunks);
        // The version is there: what went wrong on the way is over.
        if (staged) status_work_staged();
    }
    if (staged) events.staged(https_offer{w.bundle_name, w.type_version, newest->content_version});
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

bool load_accepted_metadata(const std::string &area, repo::repository_metadata *out) {
    std::string bytes, why;
    return fs_read_file(area + "/" + metadata_file_name, &bytes) &&
           repo::parse_metadata(bytes, out, &why);
}

void run_https_check(const download_setup &setup_in, const std::vector<https_wanted> &wanted,
                     const protected_versions &kept, const std::atomic<bool> &stop,
                     const metadata_accepted_fn &accepted, const https_check_events &events) {
    std::vector<std::vector<const https_wanted *>> bundles = by_bundle(wanted);
    download_setup setup = setup_in;
    int64_t deadline = monotonic_ms() + int64_t(setup.check_timeout_s) * 1000;
    setup.transfer.deadline_ms = setup.documents.deadline_ms = setup.retries.deadline_ms = deadline;
    repo::repository_metadata metadata;
    bool have_metadata = false;
    {
        std::vector<std::string> names;
        for (const auto &groups : bundles) names.push_back(groups.front()->bundle_name);
        status_work_scope status(names);  // a refused metadata is every bundle's error
        have_metadata = fetch_metadata(setup, stop, accepted, &metadata);
    }
    if (!have_metadata) {
        for (const auto &groups : bundles) events.bundle_done(groups.front()->bundle_name);
        return;
    }
    // What the area must keep: the lists of versions on the device and
    // everything of the versions wanted now. The rest is pruned at the end.
    check_share share;
    share.kept = kept;
    share.objects = index_local_objects(setup, metadata, &share.keep);
    on_threads(setup.parallel_downloads, bundles.size(), setup.log_budgets, [&](size_t i) {
        const std::string &name = bundles[i].front()->bundle_name;
        {
            status_work_scope status({name});
            bundle_chunks chunks;
            for (const https_wanted *w : bundles[i]) {
                if (stop.load()) break;
                check_group(setup, stop, metadata, *w, share, chunks, events);
            }
        }
        {
            std::lock_guard<std::mutex> hold(share.lock);
            share.in_use.erase(name);
        }
        events.bundle_done(name);
    });
    if (share.prune && !stop.load()) download_area_prune(setup.area, share.keep);
}

}  // namespace ab_server
