// Transfers from the HTTPS origin with libcurl, asked for by the thread
// that calls them (a download thread, never the loop) and run over the
// check's connections (https_pool.h): a bounded document into memory, many
// bounded documents at once (chunks, chunk lists), and many objects at
// once, each into its part file, resumed with a Range request where an
// earlier attempt stopped. TLS verification stays on. Every transfer is
// bounded in time: nothing for the stall timeout fails the attempt; less
// than the minimum rate over its window, longer than the transfer's own
// bound or past the check's deadline ends it for the check.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_TRANSFER_H
#define ASSET_BUNDLE_SERVER_HTTPS_TRANSFER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ab_server {

class transfer_pool;

struct https_options {
    std::string ca_file;      // "" : the system's authorities
    std::string client_cert;  // "" : none
    std::string client_key;
    unsigned connect_timeout_ms = 15000;
    unsigned stall_timeout_s = 30;  // no byte for this long ends the attempt
    // Fewer than `low_speed_limit` bytes a second over `low_speed_time_s`
    // seconds ends the transfer for the check (0: no minimum).
    unsigned low_speed_limit = 1024;
    unsigned low_speed_time_s = 60;
    unsigned max_transfer_ms = 0;  // the longest one transfer may take; 0: no bound of its own
    int64_t deadline_ms = 0;       // monotonic: when every transfer of the check ends; 0: never
    const std::atomic<bool> *stop = nullptr;  // set: every transfer ends now
    // The connections the transfers go over (https_pool.h); null: each call
    // opens its own.
    transfer_pool *pool = nullptr;
};

// What became of one attempt.
enum class transfer_status {
    done,     // complete; for an object: its size and SHA-256 hold, it is in place
    retry,    // a network fault or an error status: try again later (a part is kept)
    refused,  // the answer can never be right (too large, not found): do not retry
    // Ended by a bound of time (too slow, longer than its own bound, past
    // the check's deadline): not tried again before the next check; a part
    // is kept.
    timed_out,
    stopped,  // the server is stopping
};

struct transfer_outcome {
    transfer_status status = transfer_status::retry;
    std::string why;          // for the log, when not done: libcurl's own text of a fault
    uint64_t body_bytes = 0;  // bytes received from the origin in this attempt
};

// The outcome of a transfer not made (or not made again) because the
// check's deadline has passed.
transfer_outcome deadline_outcome();

// GETs `url` into *body; more than `max_bytes` is refused without reading
// further.
transfer_outcome https_get(const https_options &options, const std::string &url, uint64_t max_bytes,
                           std::string *body);

// One of many documents fetched at once, at most `max_bytes` of it.
struct bounded_get {
    std::string url;
    uint64_t max_bytes = 0;
};

// Called as document `index` of https_get_many ends, with its outcome (as
// https_get's) and its body, which the callee may take.
using many_done_fn =
    std::function<void(size_t index, const transfer_outcome &out, std::string &body)>;

// GETs every document, at most `in_flight` at a time over the pool's
// connections, each bounded as by https_get. `done` runs on the calling
// thread as each one ends; `progress` is told of body bytes as they
// arrive. When the server stops, the transfers under way end and the rest
// are not reported.
void https_get_many(const https_options &options, const std::vector<bounded_get> &gets,
                    unsigned in_flight, const std::function<void(uint64_t)> &progress,
                    const many_done_fn &done);

struct object_request {
    std::string url;
    int dir_fd = -1;         // the directory of the part and the object
    std::string part_name;   // where the bytes gather; kept between attempts and restarts
    std::string final_name;  // the part is renamed to this once verified
    uint64_t size = 0;       // announced by the file list
    std::string sha256;      // announced by the file list
};

// Called as object `index` of https_fetch_objects ends, with its outcome.
using object_done_fn = std::function<void(size_t index, const transfer_outcome &out)>;

// Fetches every object, at most `in_flight` at a time over the pool's
// connections, each continuing its part file with a Range request. A 206
// whose Content-Range does not start where asked or names another size, a
// 416, or a content encoding other than identity discards the part (a
// retry then starts from zero); a 200 to a range request restarts the part
// in the same transfer. Never writes more than `size` bytes; an origin
// that sends more loses the part. `done` runs on the calling thread as
// each one ends; `progress` is told of the bytes written as they arrive.
// When the server stops, the transfers under way end and the rest are not
// reported.
void https_fetch_objects(const https_options &options, const std::vector<object_request> &requests,
                         unsigned in_flight, const std::function<void(uint64_t)> &progress,
                         const object_done_fn &done);

// Where the server looks for the objects and documents below `base_url`.
std::string https_join(const std::string &base_url, const std::string &path);

}  // namespace ab_server

#endif
