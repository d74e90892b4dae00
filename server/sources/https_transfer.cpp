#include "sources/https_transfer.h"

#include <map>
#include <memory>
#include <vector>

#include "sources/https_curl.h"

namespace ab_server {

namespace {

struct memory_sink {
    std::string *body;
    uint64_t max_bytes;
    bool too_large = false;
    const std::function<void(uint64_t)> *progress = nullptr;
};

size_t write_to_memory(char *data, size_t size, size_t count, void *userp) {
    memory_sink *sink = static_cast<memory_sink *>(userp);
    size_t n = size * count;
    if (sink->body->size() + n > sink->max_bytes) {
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, n);
    if (sink->progress != nullptr && *sink->progress) (*sink->progress)(n);
    return n;
}

// A handle that GETs into `sink`, at most its bound.
void get_into_memory(CURL *h, memory_sink *sink) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_memory);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink->max_bytes));
}

// What a finished GET into memory comes to.
transfer_outcome memory_outcome(const https_options &options, CURL *h, CURLcode rc,
                                const memory_sink &sink, const stall_watch &watch) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    uint64_t got = sink.body->size();
    if (transfer_stopping(options))
        return transfer_result(transfer_status::stopped, "stopping", got);
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return transfer_result(
            transfer_status::refused,
            "larger than the bound of " + std::to_string(sink.max_bytes) + " bytes", got);
    if (rc != CURLE_OK) return failed_transfer(h, rc, watch, got);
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
    stall_watch watch;
    curl_handle handle = make_transfer_handle(options, url, &watch);
    if (!handle) return no_handle_outcome(watch);
    memory_sink sink{body, max_bytes};
    get_into_memory(handle.get(), &sink);
    CURLcode rc = curl_easy_perform(handle.get());
    return memory_outcome(options, handle.get(), rc, sink, watch);
}

namespace {

struct multi_deleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};

// One GET of many under way.
struct many_item {
    size_t index = 0;
    std::string body;
    stall_watch watch;
    memory_sink sink{&body, 0};
    curl_handle handle;
};

}  // namespace

void https_get_many(const https_options &options, const std::vector<bounded_get> &gets,
                    unsigned in_flight, const std::function<void(uint64_t)> &progress,
                    const many_done_fn &done) {
    std::unique_ptr<CURLM, multi_deleter> multi(curl_multi_init());
    if (in_flight == 0) in_flight = 1;
    size_t next = 0;
    if (multi) {
        curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(in_flight));
    }
    std::map<CURL *, std::unique_ptr<many_item>> running;
    // Removes a finished (or abandoned) transfer from the multi handle first,
    // as libcurl wants, before its handle goes.
    auto take = [&](CURL *h) {
        auto it = running.find(h);
        std::unique_ptr<many_item> item = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi.get(), h);
        return item;
    };
    while (next < gets.size() || !running.empty()) {
        if (transfer_stopping(options)) break;
        while (running.size() < in_flight && next < gets.size()) {
            auto item = std::make_unique<many_item>();
            item->index = next;
            item->sink.max_bytes = gets[next].max_bytes;
            item->sink.progress = &progress;
            item->handle = make_transfer_handle(options, gets[next].url, &item->watch);
            ++next;
            if (!multi || !item->handle) {
                std::string none;
                done(item->index, no_handle_outcome(item->watch), none);
                continue;
            }
            CURL *h = item->handle.get();
            get_into_memory(h, &item->sink);
            // HTTP/2 where the origin offers it, one connection for all.
            curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
            curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
            curl_multi_add_handle(multi.get(), h);
            running.emplace(h, std::move(item));
        }
        if (running.empty()) continue;
        int still = 0;
        curl_multi_perform(multi.get(), &still);
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE || running.count(message->easy_handle) == 0) continue;
            CURLcode rc = message->data.result;
            std::unique_ptr<many_item> item = take(message->easy_handle);
            transfer_outcome out =
                memory_outcome(options, item->handle.get(), rc, item->sink, item->watch);
            done(item->index, out, item->body);
        }
        if (!running.empty()) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    while (!running.empty()) take(running.begin()->first);
}

std::string https_join(const std::string &base_url, const std::string &path) {
    return base_url + "/" + path;
}

}  // namespace ab_server
