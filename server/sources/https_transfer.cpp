/*
 * Fetches documents into memory with a byte bound on each. A memory_get holds all that one
 * transfer needs; run_attempts has it set up by make_memory_get, and once it ends memory_outcome
 * turns libcurl's result, the HTTP status and the sink's own flag into one transfer_outcome.
 * https_get takes the same path with a single document, so both entry points share the same rules.
 */
#include "sources/https_transfer.h"

#include <atomic>
#include <memory>
#include <vector>

#include "sources/https_curl.h"
#include "sources/https_pool.h"

namespace ab_server {

namespace {

struct memory_sink {
    std::string *body;
    uint64_t max_bytes;
    bool too_large = false;
    std::atomic<uint64_t> arrived{0};
};

size_t write_to_memory(char *data, size_t size, size_t count, void *userp) {
    memory_sink *sink = static_cast<memory_sink *>(userp);
    size_t n = size * count;
    // Checked before the append, so the body never grows past the bound: with a bound of 100 and
    // 90 bytes held, a block of 20 is dropped whole. The short count returned makes libcurl end
    // the transfer.
    if (sink->body->size() + n > sink->max_bytes) {
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, n);
    sink->arrived += n;
    return n;
}

// One GET into memory, at most its bound.
struct memory_get {
    std::string body;
    // The sink points at the body beside it, so a memory_get must stay where it was made; the
    // atomic in the sink already forbids copying and moving it.
    memory_sink sink{&body, 0};
    stall_watch watch;
    curl_handle handle;
};

// Makes the handle of `get` for `url`; false when it cannot be made.
bool make_memory_get(const https_options &options, const std::string &url, uint64_t max_bytes,
                     memory_get *get) {
    get->sink.max_bytes = max_bytes;
    get->handle = make_transfer_handle(options, url, &get->watch);
    if (!get->handle) return false;
    CURL *h = get->handle.get();
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_memory);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &get->sink);
    // Stops a document whose announced length is too large before its body is read;
    // write_to_memory covers an origin that announces none.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    return true;
}

// What a finished GET into memory comes to.
transfer_outcome memory_outcome(const https_options &options, memory_get &get, CURLcode rc) {
    if (!get.handle) return no_handle_outcome(get.watch);
    CURL *h = get.handle.get();
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    uint64_t got = get.body.size();
    if (transfer_stopping(options))
        return transfer_result(transfer_status::stopped, "stopping", got);
    // Looked at before rc: a block refused by the sink reaches this point as an ordinary write
    // error, which would otherwise be taken for a fault of the transfer.
    if (get.sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return transfer_result(
            transfer_status::refused,
            "larger than the bound of " + std::to_string(get.sink.max_bytes) + " bytes", got);
    if (rc != CURLE_OK) return failed_transfer(h, rc, get.watch, got);
    if (code != 200)
        return transfer_result(
            status_is_final(code) ? transfer_status::refused : transfer_status::retry,
            "the origin answered " + std::to_string(code), got);
    return transfer_result(transfer_status::done, std::string(), got);
}

}  // namespace

transfer_outcome https_get(const https_options &options, const std::string &url, uint64_t max_bytes,
                           std::string *body) {
    body->clear();
    // Not reported when the server stops before it starts.
    transfer_outcome out = transfer_result(transfer_status::stopped, "stopping");
    https_get_many(options, {bounded_get{url, max_bytes}}, 1, {},
                   [&](size_t, const transfer_outcome &o, std::string &got) {
                       out = o;
                       // The body is handed over whatever the outcome, so the caller must look at
                       // the status before using it.
                       body->swap(got);
                   });
    return out;
}

void https_get_many(const https_options &options, const std::vector<bounded_get> &gets,
                    unsigned in_flight, const std::function<void(uint64_t)> &progress,
                    const many_done_fn &done) {
    run_attempts<memory_get>(
        options, gets.size(), in_flight, progress,
        [&](size_t i, memory_get &get) {
            // An empty pooled_transfer stands for a handle that could not be made; memory_outcome
            // then reports it by the missing handle.
            if (!make_memory_get(options, gets[i].url, gets[i].max_bytes, &get))
                return pooled_transfer{};
            return pooled_transfer{get.handle.get(), &get.sink.arrived};
        },
        [&](size_t i, memory_get &get, CURLcode rc) {
            done(i, memory_outcome(options, get, rc), get.body);
        });
}

std::string https_join(const std::string &base_url, const std::string &path) {
    return base_url + "/" + path;
}

}  // namespace ab_server
