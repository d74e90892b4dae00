#include "sources/https_curl.h"

#include <time.h>

#include "base/clock.h"
#include "trust.h"

namespace ab_server {

namespace {

int on_transfer_progress(void *clientp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    stall_watch *watch = static_cast<stall_watch *>(clientp);
    if (watch->stop != nullptr && watch->stop->load()) return 1;
    int64_t now = monotonic_ms();
    if (dlnow != watch->last_bytes) {
        watch->last_bytes = dlnow;
        watch->last_change_ms = now;
    } else if (now - watch->last_change_ms >= watch->stall_ms) {
        watch->stalled = true;
        return 1;
    }
    return 0;
}

// The time bound of a transfer that starts now: its own or what is left
// of the check's deadline, whichever ends first (0: none; -1: the deadline
// has passed).
int64_t time_bound(const https_options &options, bool *is_deadline) {
    int64_t limit = options.max_transfer_ms;
    *is_deadline = false;
    if (options.deadline_ms != 0) {
        int64_t left = options.deadline_ms - monotonic_ms();
        if (left <= 0) return *is_deadline = true, -1;
        if (limit == 0 || left < limit) limit = left, *is_deadline = true;
    }
    return limit;
}

// libcurl's own text of the fault, with a hint when a certificate may have
// been refused because the clock is wrong.
std::string fault_text(CURLcode rc, const stall_watch &watch) {
    std::string text = watch.error[0] != '\0' ? watch.error : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    bool tls = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR ||
               rc == CURLE_SSL_CERTPROBLEM;
    if (tls && time(nullptr) < ab_repository::repository_build_time())
        text += " (the clock is before the server's build date: is it set?)";
    return text;
}

}  // namespace

curl_handle make_transfer_handle(const https_options &options, const std::string &url,
                                 stall_watch *watch) {
    watch->limit_ms = time_bound(options, &watch->limit_is_deadline);
    if (watch->limit_ms < 0) return curl_handle();
    curl_handle handle(curl_easy_init());
    if (!handle) return handle;
    CURL *h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    if (!options.client_cert.empty())
        curl_easy_setopt(h, CURLOPT_SSLCERT, options.client_cert.c_str());
    if (!options.client_key.empty())
        curl_easy_setopt(h, CURLOPT_SSLKEY, options.client_key.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout_ms));
    if (options.low_speed_limit != 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_limit));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time_s));
    }
    if (watch->limit_ms > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(watch->limit_ms));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, watch->error);
    // No Accept-Encoding is sent and nothing is decoded: the bytes hashed
    // are the bytes the origin stores.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
    watch->stop = options.stop;
    watch->stall_ms = int64_t(options.stall_timeout_s) * 1000;
    watch->started_ms = watch->last_change_ms = monotonic_ms();
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, watch);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "asset_bundle_api_server");
    // HTTP/2 where the origin offers it; a transfer waits for the pool's
    // connection to say whether it takes streams rather than open another.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    return handle;
}

bool transfer_stopping(const https_options &options) {
    return options.stop != nullptr && options.stop->load();
}

transfer_outcome transfer_result(transfer_status status, const std::string &why, uint64_t bytes) {
    transfer_outcome out;
    out.status = status;
    out.why = why;
    out.body_bytes = bytes;
    return out;
}

transfer_outcome no_handle_outcome(const stall_watch &watch) {
    if (watch.limit_ms < 0) return deadline_outcome();
    return transfer_result(transfer_status::retry, "cannot make a transfer");
}

bool status_is_final(long code) { return code >= 400 && code < 500 && code != 408 && code != 429; }

transfer_outcome failed_transfer(CURL *h, CURLcode rc, const stall_watch &watch, uint64_t bytes) {
    if (watch.stalled)
        return transfer_result(
            transfer_status::retry,
            "stalled: no byte for " + std::to_string(watch.stall_ms / 1000) + " s", bytes);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        // libcurl's clock ends the transfer at its bound; ours may lag a little.
        if (watch.limit_ms > 0 && monotonic_ms() - watch.started_ms + 20 >= watch.limit_ms)
            return transfer_result(
                transfer_status::timed_out,
                watch.limit_is_deadline
                    ? deadline_outcome().why
                    : "not done within " + std::to_string(watch.limit_ms / 1000) + " s",
                bytes);
        // Past the connection: the low-speed bound (a connection that does
        // not come up in time is a network fault, tried again).
        curl_off_t connected_us = 0;
        if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &connected_us) == CURLE_OK &&
            connected_us > 0)
            return transfer_result(transfer_status::timed_out, fault_text(rc, watch), bytes);
    }
    return transfer_result(transfer_status::retry, fault_text(rc, watch), bytes);
}

transfer_outcome deadline_outcome() {
    return transfer_result(transfer_status::timed_out, "the check's deadline passed");
}

}  // namespace ab_server
