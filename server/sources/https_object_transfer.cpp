/*
 * Downloads objects over HTTPS into part files that can be resumed, and gives a part its final
 * name only once its size and SHA-256 match the request. Each attempt first hashes what the part
 * already holds, asks for the remaining bytes, and hashes and writes them as libcurl delivers
 * them. The sink carries the state from the header and write callbacks to the end of the attempt,
 * which turns it into one outcome: done, retry, refused or stopped. A part is kept across failures
 * that leave its bytes usable, and emptied or removed when they are not.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "base/fs.h"
#include "base/log.h"
#include "digest.h"
#include "sources/https_curl.h"
#include "sources/https_pool.h"
#include "sources/https_transfer.h"

namespace ab_server {

namespace {

// What the headers of an object's answer say, gathered as they arrive.
struct object_sink {
    const object_request *request = nullptr;
    // Its address goes to the pool along with the handle. Unlike offset it starts at zero even
    // when the part is resumed.
    std::atomic<uint64_t> arrived{0};  // bytes written to the part in this attempt
    int fd = -1;
    // Stays as set when the attempt began, while offset moves on. With 300 bytes in the part both
    // start at 300; a 200 answer takes offset back to 0 but not this.
    uint64_t asked_from = 0;  // the Range start asked for (0: none)
    uint64_t offset = 0;      // bytes of the part that are good so far
    ab_repository::sha256_stream digest;
    bool answer_checked = false;
    bool discard = false;  // the part must go: start again from zero
    bool final = false;    // asking again cannot help
    // Empty as long as nothing went wrong on our side of the transfer; end_attempt takes any text
    // here as a failure, ahead of libcurl's own code.
    std::string why;
    std::string content_range;
    std::string content_encoding;
    uint64_t received = 0;
};

// The value of one header line if it is the header `name`, in any letter case, with the blanks and
// line end around it cut off. The line is bounded by n, not by a terminating zero. Another header
// and an empty value both give an empty string, so callers cannot tell them apart.
std::string header_value(const char *data, size_t n, const char *name) {
    size_t len = strlen(name);
    if (n <= len || strncasecmp(data, name, len) != 0 || data[len] != ':') return std::string();
    std::string value(data + len + 1, n - len - 1);
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

// libcurl calls this for each header line, status lines included. Returning anything but n would
// abort the transfer.
size_t on_object_header(char *data, size_t size, size_t count, void *userp) {
    object_sink *sink = static_cast<object_sink *>(userp);
    size_t n = size * count;
    if (n >= 5 && strncmp(data, "HTTP/", 5) == 0) {
        // A new answer (after a redirect): forget the last one's headers.
        sink->content_range.clear();
        sink->content_encoding.clear();
    }
    // An empty result means some other header, so it must not overwrite a value found on an
    // earlier line.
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
        // Size and SHA-256 are those of the plain object, so encoded bytes could match neither,
        // nor continue what the part holds.
        sink->discard = true;
        sink->why = "the origin sent a content encoding " + log_quote(sink->content_encoding, 40);
        return false;
    }
    if (code == 200) {
        // The file position has to go back along with the length: truncating alone would leave it
        // at, say, 300, and the next write would leave a hole before it. The digest is finished
        // only to drop the bytes hashed from the old part.
        if (sink->asked_from > 0) {
            // The whole object again: the part starts over in this transfer.
            if (fs_truncate_fd(sink->fd, 0) != 0 || lseek(sink->fd, 0, SEEK_SET) != 0) {
                sink->why = std::string("cannot restart the part: ") + strerror(errno);
                return false;
            }
            sink->digest.finish();
            sink->offset = 0;
        }
        return true;
    }
    // The range must begin exactly where the part ends and be of an object of the announced size.
    // It may stop early: for a part of 300 out of 1000 bytes, 300-599/1000 passes, and end_attempt
    // then has the rest asked for by a retry.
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
    // Once the part is emptied, the next attempt sends no Range at all and so cannot meet this
    // answer for the same reason.
    if (code == 416) {
        sink->discard = true;
        sink->why =
            "the origin refused the range from " + std::to_string(sink->asked_from) + " (416)";
        return false;
    }
    // The part is left alone here: the body of an error answer is never written to it, and its
    // bytes stay good for a later attempt.
    sink->final = status_is_final(code);
    sink->why = "the origin answered " + std::to_string(code);
    return false;
}

// The write callback gets a single user pointer but needs the handle too, to read the response
// code.
struct object_write_context {
    CURL *handle;
    object_sink *sink;
};

// Takes body bytes from libcurl. Any return other than n makes libcurl end the transfer with a
// write error; the reason is left in the sink for end_attempt.
size_t write_to_part(char *data, size_t size, size_t count, void *userp) {
    object_write_context *w = static_cast<object_write_context *>(userp);
    object_sink *sink = w->sink;
    size_t n = size * count;
    // Counted before any check, so the outcome also reports bytes that were received and then
    // rejected.
    sink->received += n;
    if (!sink->answer_checked) {
        if (!check_answer(w->handle, sink)) return 0;
        sink->answer_checked = true;
    }
    // Checked before writing, so the part never grows past the announced size in this transfer: at
    // offset 900 of 1000, a block of 200 is refused whole.
    if (sink->offset + n > sink->request->size) {
        sink->discard = true;
        sink->why = "the origin sent more than the " + std::to_string(sink->request->size) +
                    " bytes announced";
        return 0;
    }
    fs_kill_point("a write of a part");
    if (fs_write_all(sink->fd, data, n) != 0) {
        sink->why = std::string("cannot write the part: ") + strerror(errno);
        return 0;
    }
    // Digest and offset move only after the whole block is written. If a write fails halfway they
    // are behind the file, which does no harm, as the next attempt hashes the file afresh.
    sink->digest.update(data, n);
    sink->offset += n;
    sink->arrived += n;
    return n;
}

// Hashes the first `size` bytes of the part, which an earlier attempt wrote.
bool hash_existing(int fd, uint64_t size, ab_repository::sha256_stream *digest) {
    // pread leaves the file position alone, so begin_attempt has to seek afterwards. Reading
    // nothing before `size` is reached counts as failure, and the caller then starts the part from
    // zero.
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
    // The digest covers the whole part: begin_attempt fed it the bytes already there,
    // write_to_part the new ones. On a mismatch the part is removed, since resuming it could only
    // give the same wrong hash.
    std::string got = sink.digest.finish();
    if (got != request.sha256) {
        fs_unlink_at(request.dir_fd, request.part_name);
        return transfer_result(transfer_status::retry,
                               "its SHA-256 is " + got + ", not the announced " + request.sha256,
                               sink.received);
    }
    // Synced before the rename, so that the final name does not appear ahead of the content. If
    // either step fails the part stays, and the next attempt finds it complete and comes back here
    // without a transfer.
    if (fs_sync_fd(sink.fd) != 0 ||
        fs_rename_at(request.dir_fd, request.part_name, request.dir_fd, request.final_name) != 0)
        return transfer_result(transfer_status::retry,
                               std::string("cannot keep the object: ") + strerror(errno),
                               sink.received);
    return transfer_result(transfer_status::done, std::string(), sink.received);
}

// One attempt at an object: its part file open, what it holds hashed, its
// transfer made.
struct object_attempt {
    const object_request *request = nullptr;
    unique_fd fd;
    object_sink sink;
    // Points into this same object, as the handle's callback data does, so an attempt must stay at
    // one address while its transfer runs.
    object_write_context write_ctx{nullptr, &sink};
    stall_watch watch;
    // Declared after the sink and the watch it refers to, so it is destroyed before them.
    curl_handle handle;
    std::string range;
    // Set when no transfer is needed or can be made: the attempt's outcome.
    bool settled = false;
    transfer_outcome outcome;
};

void settle(object_attempt &a, const transfer_outcome &out) {
    a.settled = true;
    a.outcome = out;
}

// Opens the part and hashes what an earlier attempt left in it, then makes
// the transfer of the rest (settled instead when none is needed or the
// part cannot be used).
void begin_attempt(const https_options &options, const object_request &request,
                   object_attempt &a) {
    a.request = &request;
    a.sink.request = &request;
    // Opened for reading as well as writing, because the bytes already there are hashed before new
    // ones are added.
    a.fd = unique_fd(fs_create_at(request.dir_fd, request.part_name, O_RDWR, 0600));
    if (!a.fd.valid())
        return settle(a, transfer_result(transfer_status::retry,
                                         std::string("cannot open the part: ") + strerror(errno)));
    int fd = a.fd.get();
    a.sink.fd = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return settle(a, transfer_result(transfer_status::retry, "the part is not a regular file"));
    uint64_t have = static_cast<uint64_t>(st.st_size);
    // A part longer than the object or not readable to its end is of no use. The digest may have
    // taken some of its bytes by then, so it is reset together with the file.
    if (have > request.size || !hash_existing(fd, have, &a.sink.digest)) {
        a.sink.digest.finish();
        have = 0;
        if (fs_truncate_fd(fd, 0) != 0)
            return settle(a, transfer_result(transfer_status::retry,
                                             std::string("cannot reset the part: ") +
                                                 strerror(errno)));
    }
    a.sink.offset = have;
    a.sink.asked_from = have;
    if (lseek(fd, static_cast<off_t>(have), SEEK_SET) < 0)
        return settle(a, transfer_result(transfer_status::retry,
                                         std::string("cannot seek: ") + strerror(errno)));
    // Reached without a transfer when an earlier run got all the bytes but did not rename the
    // part, and for an object of size 0.
    if (have == request.size) return settle(a, finish_object(request, a.sink));
    a.handle = make_transfer_handle(options, request.url, &a.watch);
    if (!a.handle) return settle(a, no_handle_outcome(a.watch));
    CURL *h = a.handle.get();
    a.write_ctx.handle = h;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_part);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.write_ctx);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_object_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.sink);
    // An open-ended range, such as "300-" for a part of 300 bytes. For an empty part no range is
    // set, and a plain 200 is expected.
    a.range = std::to_string(have) + "-";
    if (have > 0) curl_easy_setopt(h, CURLOPT_RANGE, a.range.c_str());
}

// What the attempt's transfer, ended with `rc`, comes to.
transfer_outcome end_attempt(const https_options &options, object_attempt &a, CURLcode rc) {
    // The order of the checks matters: a settled attempt has no transfer to judge, and a stop
    // comes before the discard, leaving the part as it is.
    if (a.settled) return a.outcome;
    const object_request &request = *a.request;
    object_sink &sink = a.sink;
    int fd = a.fd.get();
    if (transfer_stopping(options))
        return transfer_result(transfer_status::stopped, "stopping", sink.received);
    if (sink.discard) {
        // If the part cannot be emptied it is removed; either way the next attempt begins at zero.
        if (fs_truncate_fd(fd, 0) != 0) fs_unlink_at(request.dir_fd, request.part_name);
        return transfer_result(transfer_status::retry, sink.why, sink.received);
    }
    // No body byte came, so write_to_part never ran and the answer is still unchecked.
    if (!sink.answer_checked && rc == CURLE_OK) {
        // An empty body: the status still has to be right.
        if (!check_answer(a.handle.get(), &sink)) {
            if (sink.discard && fs_truncate_fd(fd, 0) != 0)
                fs_unlink_at(request.dir_fd, request.part_name);
            return transfer_result(sink.final ? transfer_status::refused : transfer_status::retry,
                                   sink.why, sink.received);
        }
    }
    // Comes before the look at rc: when a callback refused the data, rc is only libcurl's write
    // error, while `why` has the real cause.
    if (!sink.why.empty())
        return transfer_result(sink.final ? transfer_status::refused : transfer_status::retry,
                               sink.why, sink.received);
    if (rc != CURLE_OK) return failed_transfer(a.handle.get(), rc, a.watch, sink.received);
    // The bytes so far stay in the part, so the retry asks only for the rest.
    if (sink.offset != request.size)
        return transfer_result(transfer_status::retry,
                               "the answer ended after " + std::to_string(sink.offset) + " of " +
                                   std::to_string(request.size) + " bytes",
                               sink.received);
    return finish_object(request, sink);
}

}  // namespace

void https_fetch_objects(const https_options &options, const std::vector<object_request> &requests,
                         unsigned in_flight, const std::function<void(uint64_t)> &progress,
                         const object_done_fn &done) {
    run_attempts<object_attempt>(
        options, requests.size(), in_flight, progress,
        [&](size_t i, object_attempt &a) {
            begin_attempt(options, requests[i], a);
            // An empty pooled_transfer stands for "nothing to run"; end_attempt then hands back
            // the outcome already stored.
            if (a.settled) return pooled_transfer{};
            return pooled_transfer{a.handle.get(), &a.sink.arrived};
        },
        [&](size_t i, object_attempt &a, CURLcode rc) { done(i, end_attempt(options, a, rc)); });
}

}  // namespace ab_server
