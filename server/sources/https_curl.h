// What the transfers of https_transfer.h share: a libcurl handle set up
// for one transfer from the origin (TLS verification on, https only,
// HTTP/2 where offered, the transfer's time bounds), the watch that ends a
// stalled one, and the outcome a finished or failed transfer comes to.
// Only the transfer code of the HTTPS source uses it; the transfers run in
// the check's pool (https_pool.h).
#ifndef ASSET_BUNDLE_SERVER_HTTPS_CURL_H
#define ASSET_BUNDLE_SERVER_HTTPS_CURL_H

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sources/https_transfer.h"

namespace ab_server {

struct curl_deleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using curl_handle = std::unique_ptr<CURL, curl_deleter>;

// Ends the transfer when the server stops, or when no byte came for the
// stall timeout (curl's own low-speed check averages over seconds more);
// holds what the transfer's end needs to say why it ended.
struct stall_watch {
    const std::atomic<bool> *stop = nullptr;
    int64_t stall_ms = 0;
    curl_off_t last_bytes = -1;
    int64_t last_change_ms = 0;
    bool stalled = false;
    int64_t started_ms = 0;
    int64_t limit_ms = 0;              // the transfer's time bound, 0: none
    bool limit_is_deadline = false;    // the bound is the check's deadline, not its own
    char error[CURL_ERROR_SIZE] = {};  // libcurl's own text of a fault
};

// A handle for `url`, or none when it cannot be made or the check's
// deadline has passed (watch->limit_ms < 0).
curl_handle make_transfer_handle(const https_options &options, const std::string &url,
                                 stall_watch *watch);

// Whether the server is stopping.
bool transfer_stopping(const https_options &options);

transfer_outcome transfer_result(transfer_status status, const std::string &why,
                                 uint64_t bytes = 0);

// What a transfer comes to when no handle could be made for it.
transfer_outcome no_handle_outcome(const stall_watch &watch);

// A 4xx other than 408 and 429 will not change by asking again.
bool status_is_final(long code);

// What a transfer that libcurl ended with `rc` comes to, `bytes` received.
transfer_outcome failed_transfer(CURL *h, CURLcode rc, const stall_watch &watch, uint64_t bytes);

}  // namespace ab_server

#endif
