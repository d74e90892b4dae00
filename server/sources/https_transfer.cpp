#include "sources/https_transfer.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "digest.h"
#include "base/fs.h"
#include "base/log.h"
#include "trust.h"

namespace ab_server {

namespace {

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
    int64_t limit_ms = 0;      // the transfer's time bound, 0: none
    bool limit_is_deadline = false;  // the bound is the check's deadline, not its own
    char error[CURL_ERROR_SIZE] = {};  // libcurl's own text of a fault
};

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

// A handle for `url`, or none when it cannot be made or the check's
// deadline has passed (watch->limit_ms < 0).
curl_handle make_handle(const https_options &options, const std::string &url, stall_watch *watch) {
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
    return handle;
}

bool stopping(const https_options &options) {
    return options.stop != nullptr && options.stop->load();
}

transfer_outcome outcome(transfer_status status, const std::string &why, uint64_t bytes = 0) {
    transfer_outcome out;
    out.status = status;
    out.why = why;
    out.body_bytes = bytes;
    return out;
}

// What a transfer comes to when no handle could be made for it.
transfer_outcome no_handle(const stall_watch &watch) {
    if (watch.limit_ms < 0) return deadline_outcome();
    return outcome(transfer_status::retry, "cannot make a transfer");
}

// A 4xx other than 408 and 429 will not change by asking again.
bool status_is_final(long code) { return code >= 400 && code < 500 && code != 408 && code != 429; }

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

// What a transfer that libcurl ended with `rc` comes to, `bytes` received.
transfer_outcome failed_transfer(CURL *h, CURLcode rc, const stall_watch &watch, uint64_t bytes) {
    if (watch.stalled)
        return outcome(transfer_status::retry,
                       "stalled: no byte for " + std::to_string(watch.stall_ms / 1000) + " s",
                       bytes);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        // libcurl's clock ends the transfer at its bound; ours may lag a little.
        if (watch.limit_ms > 0 && monotonic_ms() - watch.started_ms + 20 >= watch.limit_ms)
            return outcome(transfer_status::timed_out,
                           watch.limit_is_deadline
                               ? deadline_outcome().why
                               : "not done within " + std::to_string(watch.limit_ms / 1000) + " s",
                           bytes);
        // Past the connection: the low-speed bound (a connection that does
        // not come up in time is a network fault, tried again).
        curl_off_t connected_us = 0;
        if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &connected_us) == CURLE_OK &&
            connected_us > 0)
            return outcome(transfer_status::timed_out, fault_text(rc, watch), bytes);
    }
    return outcome(transfer_status::retry, fault_text(rc, watch), bytes);
}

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
    if (stopping(options)) return outcome(transfer_status::stopped, "stopping", got);
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return outcome(transfer_status::refused,
                       "larger than the bound of " + std::to_string(sink.max_bytes) + " bytes",
                       got);
    if (rc != CURLE_OK) return failed_transfer(h, rc, watch, got);
    if (code != 200)
        return outcome(status_is_final(code) ? transfer_status::refused : transfer_status::retry,
                       "the origin answered " + std::to_string(code), got);
    return outcome(transfer_status::done, std::string(), got);
}

// What the headers of an object's answer say, gathered as they arrive.
struct object_sink {
    const object_request *request = nullptr;
    const std::function<void(uint64_t)> *progress = nullptr;
    int fd = -1;
    uint64_t asked_from = 0;  // the Range start asked for (0: none)
    uint64_t offset = 0;      // bytes of the part that are good so far
    ab_repository::sha256_stream digest;
    bool answer_checked = false;
    bool discard = false;  // the part must go: start again from zero
    bool final = false;    // asking again cannot help
    std::string why;
    std::string content_range;
    std::string content_encoding;
    uint64_t received = 0;
};

std::string header_value(const char *data, size_t n, const char *name) {
    size_t len = strlen(name);
    if (n <= len || strncasecmp(data, name, len) != 0 || data[len] != ':') return std::string();
    std::string value(data + len + 1, n - len - 1);
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

size_t on_object_header(char *data, size_t size, size_t count, void *userp) {
    object_sink *sink = static_cast<object_sink *>(userp);
    size_t n = size * count;
    if (n >= 5 && strncmp(data, "HTTP/", 5) == 0) {
        // A new answer (after a redirect): forget the last one's headers.
        sink->content_range.clear();
        sink->content_encoding.clear();
    }
    std::string range = header_value(data, n, "Content-Range");
    if (!range.empty()) sink->content_range = range;
    std::string encoding = header_value(data, n, "Content-Encoding");
    if (!encoding.empty()) sink->content_encoding = encoding;
    return n;
}

// "bytes FIRST-LAST/TOTAL" into its numbers.
bool parse_content_range(const std::string &text, uint64_t *first, uint64_t *last,
                         uint64_t *total) {
    unsigned long long a = 0, b = 0, t = 0;
    int used = 0;
    if (sscanf(text.c_str(), "bytes %llu-%llu/%llu%n", &a, &b, &t, &used) != 3 ||
        static_cast<size_t>(used) != text.size())
        return false;
    *first = a;
    *last = b;
    *total = t;
    return true;
}

// Checks the answer's status and headers before its first body byte counts.
bool check_answer(CURL *h, object_sink *sink) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (!sink->content_encoding.empty() &&
        strcasecmp(sink->content_encoding.c_str(), "identity") != 0) {
        sink->discard = true;
        sink->why = "the origin sent a content encoding " + log_quote(sink->content_encoding, 40);
        return false;
    }
    if (code == 200) {
        if (sink->asked_from > 0) {
            // The whole object again: the part starts over in this transfer.
            if (ftruncate(sink->fd, 0) != 0 || lseek(sink->fd, 0, SEEK_SET) != 0) {
                sink->why = std::string("cannot restart the part: ") + strerror(errno);
                return false;
            }
            sink->digest.finish();
            sink->offset = 0;
        }
        return true;
    }
    if (code == 206) {
        uint64_t first = 0, last = 0, total = 0;
        if (!parse_content_range(sink->content_range, &first, &last, &total) ||
            first != sink->asked_from || total != sink->request->size || last < first ||
            last >= total) {
            sink->discard = true;
            sink->why = "the origin answered a range from " + std::to_string(sink->asked_from) +
                        " with Content-Range " + log_quote(sink->content_range, 80);
            return false;
        }
        return true;
    }
    if (code == 416) {
        sink->discard = true;
        sink->why =
            "the origin refused the range from " + std::to_string(sink->asked_from) + " (416)";
        return false;
    }
    sink->final = status_is_final(code);
    sink->why = "the origin answered " + std::to_string(code);
    return false;
}

struct object_write_context {
    CURL *handle;
    object_sink *sink;
};

size_t write_to_part(char *data, size_t size, size_t count, void *userp) {
    object_write_context *w = static_cast<object_write_context *>(userp);
    object_sink *sink = w->sink;
    size_t n = size * count;
    sink->received += n;
    if (!sink->answer_checked) {
        if (!check_answer(w->handle, sink)) return 0;
        sink->answer_checked = true;
    }
    if (sink->offset + n > sink->request->size) {
        sink->discard = true;
        sink->why = "the origin sent more than the " + std::to_string(sink->request->size) +
                    " bytes announced";
        return 0;
    }
    if (fs_write_all(sink->fd, data, n) != 0) {
        sink->why = std::string("cannot write the part: ") + strerror(errno);
        return 0;
    }
    sink->digest.update(data, n);
    sink->offset += n;
    if (*sink->progress) (*sink->progress)(n);
    return n;
}

// Hashes the first `size` bytes of the part, which an earlier attempt wrote.
bool hash_existing(int fd, uint64_t size, ab_repository::sha256_stream *digest) {
    std::unique_ptr<char[]> chunk(new char[1 << 20]);
    uint64_t done = 0;
    while (done < size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, 1 << 20));
        ssize_t n = pread(fd, chunk.get(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        digest->update(chunk.get(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// The part holds all the bytes: keep it as the object, or drop it.
transfer_outcome finish_object(const object_request &request, object_sink &sink) {
    std::string got = sink.digest.finish();
    if (got != request.sha256) {
        unlink(request.part_path.c_str());
        return outcome(transfer_status::retry,
                       "its SHA-256 is " + got + ", not the announced " + request.sha256,
                       sink.received);
    }
    if (fsync(sink.fd) != 0 || rename(request.part_path.c_str(), request.final_path.c_str()) != 0)
        return outcome(transfer_status::retry,
                       std::string("cannot keep the object: ") + strerror(errno), sink.received);
    return outcome(transfer_status::done, std::string(), sink.received);
}

}  // namespace

transfer_outcome deadline_outcome() {
    return outcome(transfer_status::timed_out, "the check's deadline passed");
}

transfer_outcome https_get(const https_options &options, const std::string &url, uint64_t max_bytes,
                           std::string *body) {
    body->clear();
    stall_watch watch;
    curl_handle handle = make_handle(options, url, &watch);
    if (!handle) return no_handle(watch);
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
        if (stopping(options)) break;
        while (running.size() < in_flight && next < gets.size()) {
            auto item = std::make_unique<many_item>();
            item->index = next;
            item->sink.max_bytes = gets[next].max_bytes;
            item->sink.progress = &progress;
            item->handle = make_handle(options, gets[next].url, &item->watch);
            ++next;
            if (!multi || !item->handle) {
                std::string none;
                done(item->index, no_handle(item->watch), none);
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
            if (message->msg != CURLMSG_DONE || running.count(message->easy_handle) == 0)
                continue;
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

namespace {

// One attempt on the open part file `fd`.
transfer_outcome fetch_into_part(const https_options &options, const object_request &request,
                                 const std::function<void(uint64_t)> &progress, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return outcome(transfer_status::retry, "the part is not a regular file");
    object_sink sink;
    sink.request = &request;
    sink.progress = &progress;
    sink.fd = fd;
    uint64_t have = static_cast<uint64_t>(st.st_size);
    if (have > request.size || !hash_existing(fd, have, &sink.digest)) {
        sink.digest.finish();
        have = 0;
        if (ftruncate(fd, 0) != 0)
            return outcome(transfer_status::retry,
                           std::string("cannot reset the part: ") + strerror(errno));
    }
    sink.offset = have;
    sink.asked_from = have;
    if (lseek(fd, static_cast<off_t>(have), SEEK_SET) < 0)
        return outcome(transfer_status::retry, std::string("cannot seek: ") + strerror(errno));
    if (have == request.size) return finish_object(request, sink);

    stall_watch watch;
    curl_handle handle = make_handle(options, request.url, &watch);
    if (!handle) return no_handle(watch);
    object_write_context write_ctx{handle.get(), &sink};
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_to_part);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &write_ctx);
    curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, on_object_header);
    curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &sink);
    std::string range = std::to_string(have) + "-";
    if (have > 0) curl_easy_setopt(handle.get(), CURLOPT_RANGE, range.c_str());
    CURLcode rc = curl_easy_perform(handle.get());

    if (stopping(options)) return outcome(transfer_status::stopped, "stopping", sink.received);
    if (sink.discard) {
        if (ftruncate(fd, 0) != 0) unlink(request.part_path.c_str());
        return outcome(transfer_status::retry, sink.why, sink.received);
    }
    if (!sink.answer_checked && rc == CURLE_OK) {
        // An empty body: the status still has to be right.
        if (!check_answer(handle.get(), &sink)) {
            if (sink.discard && ftruncate(fd, 0) != 0) unlink(request.part_path.c_str());
            return outcome(sink.final ? transfer_status::refused : transfer_status::retry, sink.why,
                           sink.received);
        }
    }
    if (!sink.why.empty())
        return outcome(sink.final ? transfer_status::refused : transfer_status::retry, sink.why,
                       sink.received);
    if (rc != CURLE_OK)
        return failed_transfer(handle.get(), rc, watch, sink.received);
    if (sink.offset != request.size)
        return outcome(transfer_status::retry,
                       "the answer ended after " + std::to_string(sink.offset) + " of " +
                           std::to_string(request.size) + " bytes",
                       sink.received);
    return finish_object(request, sink);
}

}  // namespace

transfer_outcome https_fetch_object(const https_options &options, const object_request &request,
                                    const std::function<void(uint64_t)> &progress) {
    int fd = open(request.part_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return outcome(transfer_status::retry,
                       std::string("cannot open the part: ") + strerror(errno));
    transfer_outcome out = fetch_into_part(options, request, progress, fd);
    close(fd);
    return out;
}

std::string https_join(const std::string &base_url, const std::string &path) {
    return base_url + "/" + path;
}

}  // namespace ab_server
