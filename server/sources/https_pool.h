// The connections of a check of the HTTPS source: one libcurl multi handle,
// run on a thread of its own, through which every transfer of the check
// goes, whichever download thread asks for it (the signature, the
// metadata, file lists, objects, chunk lists, chunks). Its connections stay
// open between transfers and are reused by the next ones; where the origin
// offers HTTP/2, the transfers are streams of one connection; TLS sessions
// and name lookups are shared too, so that a further connection resumes
// the session of the first. At most `max_connections` connections are
// open at once (the transfers the check runs at once). libcurl does not
// share one connection cache between threads, hence the pool's own thread:
// the calling threads hand their transfers to it and wait for their end.
//
// The write and progress callbacks of a transfer run on the pool's thread:
// they touch only the transfer's own state (and the file it writes), never
// the log or the status board; run_transfers tells the calling thread of
// the bytes that arrived.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_POOL_H
#define ASSET_BUNDLE_SERVER_HTTPS_POOL_H

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "sources/https_transfer.h"

namespace ab_server {

class transfer_pool {
public:
    explicit transfer_pool(unsigned max_connections);
    // No transfer may be under way: run_transfers ends its own first.
    ~transfer_pool();
    transfer_pool(const transfer_pool &) = delete;
    transfer_pool &operator=(const transfer_pool &) = delete;

    struct state;

private:
    friend class transfer_batch;
    std::unique_ptr<state> state_;
};

// One transfer of run_transfers, made when its turn comes.
struct pooled_transfer {
    CURL *handle = nullptr;  // set up, not started; null: it could not be made
    // The body bytes it has taken so far, counted by its write callback.
    const std::atomic<uint64_t> *arrived = nullptr;
};

// Runs transfers 0 to count - 1, at most `in_flight` at a time, through
// options.pool (or, without one, a pool of their own for this call):
// `start(i)` makes transfer i as its turn comes; `end(i, rc)` runs as it
// ends, with libcurl's result (CURLE_FAILED_INIT when it could not be
// made or started; CURLE_ABORTED_BY_CALLBACK when the server stops first),
// once its handle is out of the pool. Both run on the calling thread, as
// does `progress`, told of the body bytes that arrived at least every
// 100 ms while any do. When the server stops, the transfers under way end
// and the rest are not started.
void run_transfers(const https_options &options, size_t count, unsigned in_flight,
                   const std::function<void(uint64_t)> &progress,
                   const std::function<pooled_transfer(size_t)> &start,
                   const std::function<void(size_t, CURLcode)> &end);

// run_transfers with the state of each transfer, an `Attempt`, made as
// its turn comes and dropped once `end` has run.
template <typename Attempt>
void run_attempts(const https_options &options, size_t count, unsigned in_flight,
                  const std::function<void(uint64_t)> &progress,
                  const std::function<pooled_transfer(size_t, Attempt &)> &start,
                  const std::function<void(size_t, Attempt &, CURLcode)> &end) {
    std::vector<std::unique_ptr<Attempt>> under_way(count);
    run_transfers(
        options, count, in_flight, progress,
        [&](size_t i) {
            under_way[i].reset(new Attempt);
            return start(i, *under_way[i]);
        },
        [&](size_t i, CURLcode rc) {
            std::unique_ptr<Attempt> attempt = std::move(under_way[i]);
            end(i, *attempt, rc);
        });
}

}  // namespace ab_server

#endif
