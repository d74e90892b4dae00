/*
 * Serves a directory over HTTPS on loopback and spoils answers as the fault set for a path
 * demands. start prepares TLS and the listening socket and hands a shared state to the acceptor
 * thread; accept_loop gives each connection its own thread, where serve reads one request, copies
 * the fault, sends the answer and records it. One mutex guards the faults, records, descriptors
 * and thread list, while `stopping` is atomic so that loops can read it without the lock. stop
 * raises that flag, breaks the connections and wakes the pauses before it joins anything.
 */
#include "hostile_origin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace origin_test {

namespace {

// A fault that `change` makes of the faithful answer.
template <typename Change>
path_fault fault_with(Change change) {
    path_fault f;
    change(f);
    return f;
}

}  // namespace

// drip(1000, 50) sends a body of 2500 bytes as 1000, 1000 and 500 with two pauses, none after the
// last piece. With `bytes` 0 the body is not divided.
path_fault drip(size_t bytes, unsigned every_ms) {
    return fault_with([&](path_fault &f) { f.step_bytes = bytes, f.step_ms = every_ms; });
}

// With 0 only the head goes out. A body shorter than `bytes` ends normally; one of exactly that
// length is sent whole and the connection is then held.
path_fault stall_after(size_t bytes) {
    return fault_with([&](path_fault &f) { f.stall_after = bytes; });
}

path_fault answer_status(int status) {
    return fault_with([&](path_fault &f) { f.status = status; });
}

// The head still announces the full Content-Length, which lets the client tell the cut from a
// complete body.
path_fault cut_after(size_t bytes) {
    return fault_with([&](path_fault &f) { f.cut_after = bytes; });
}

// The separate `replaced` flag allows an empty body to be served, and a path that has no file
// under the root.
path_fault serve_instead(std::string body) {
    return fault_with([&](path_fault &f) { f.replaced = true, f.body = std::move(body); });
}

// Owned jointly by the hostile_origin and its threads; the last to let go closes the listening
// socket and frees the TLS context. root, listen_fd, port and tls are set before the acceptor
// starts and only read afterwards, so they need no lock.
struct hostile_origin::state {
    std::string root;
    int listen_fd = -1;
    int port = 0;
    SSL_CTX *tls = nullptr;
    std::atomic<bool> stopping{false};
    mutable std::mutex lock;
    std::condition_variable woken;  // stopping became true
    std::map<std::string, path_fault> faults;
    std::vector<origin_request> requests;
    std::vector<int> open_fds;
    size_t most_open = 0;  // connections the client held at once
    // Finished threads stay here until stop joins them.
    std::vector<std::thread> connections;

    ~state() {
        if (listen_fd >= 0) close(listen_fd);
        if (tls != nullptr) SSL_CTX_free(tls);
    }

    // Waits `ms`; false when the origin stops meanwhile.
    bool pause(unsigned ms) {
        std::unique_lock<std::mutex> hold(lock);
        // wait_for returns the value of the predicate, so a spurious wake-up does not shorten the
        // pause.
        return !woken.wait_for(hold, std::chrono::milliseconds(ms),
                               [&] { return stopping.load(); });
    }
};

namespace {

// Empties the calling thread's OpenSSL error queue, so a later failure does not report these
// errors again.
std::string tls_errors() {
    std::string text;
    char line[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, line, sizeof line);
        text += std::string(line) + "; ";
    }
    return text;
}

bool read_file(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

const char *reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 404: return "Not Found";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// The head of a request, up to its empty line; false when the client
// sends none.
bool read_head(SSL *ssl, std::string *head) {
    char buffer[4096];
    // Searches all that has come so far, so an empty line split between two reads is still found.
    while (head->find("\r\n\r\n") == std::string::npos) {
        // Tested before each read, so a head can reach 64 KiB plus one buffer of 4096 bytes.
        if (head->size() > 64 * 1024) return false;
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        head->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// "Range: bytes=N-" of the head, 0 without one.
uint64_t range_start(const std::string &head) {
    // The leading line break ties the match to the start of a header line, so a name that merely
    // ends in "Range" does not count.
    size_t at = head.find("\r\nRange: bytes=");
    if (at == std::string::npos) at = head.find("\r\nrange: bytes=");
    unsigned long long from = 0;
    if (at == std::string::npos ||
        sscanf(head.c_str() + at, "\r\n%*[Rr]ange: bytes=%llu-", &from) != 1)
        return 0;
    return from;
}

bool write_all(SSL *ssl, const char *data, size_t size) {
    while (size > 0) {
        // 16384 bytes is the most one TLS record carries, and it keeps the size within an int. The
        // loop goes on from n, as a write may take less than it was given.
        int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 16384)));
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool hostile_origin::start(const std::string &root, const test_certificates &certificates,
                           std::string *why) {
    // A running origin is ended first: assigning to a std::thread that is still joinable would
    // terminate the process.
    stop();
    // A client that goes away mid-answer must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    // Stays local until everything has worked. On a failing return its destructor releases what
    // was opened, and state_ remains empty.
    auto s = std::make_shared<state>();
    s->root = root;
    s->tls = SSL_CTX_new(TLS_server_method());
    if (s->tls == nullptr ||
        SSL_CTX_use_certificate_chain_file(s->tls, certificates.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s->tls, certificates.server_key.c_str(), SSL_FILETYPE_PEM) !=
            1) {
        *why = "cannot set up TLS: " + tls_errors();
        return false;
    }
    s->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname writes it back into the
    // same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s->listen_fd < 0 ||
        bind(s->listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(s->listen_fd, 64) != 0 ||
        getsockname(s->listen_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        *why = std::string("cannot listen: ") + strerror(errno);
        return false;
    }
    s->port = ntohs(address.sin_port);
    state_ = s;
    acceptor_ = std::thread(accept_loop, s);
    return true;
}

void hostile_origin::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (!state_) return;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        // Set under the lock for two reasons: a pause between its test and its sleep would
        // otherwise miss the notification, and accept_loop could add a connection after the
        // shutdown pass below.
        state_->stopping = true;
        // shutdown wakes a thread blocked on the socket but leaves the descriptor open, as serve
        // closes it.
        for (int fd : state_->open_fds) shutdown(fd, SHUT_RDWR);
    }
    state_->woken.notify_all();
    // The acceptor is joined first, since after that no connection thread can be added.
    if (acceptor_.joinable()) acceptor_.join();
    // Taken out under the lock but joined without it: serve needs the lock to finish, and joining
    // with it held would deadlock.
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        connections.swap(state_->connections);
    }
    for (std::thread &t : connections) t.join();
    state_.reset();
}

// Needs a started origin, as state_ is null before start and after stop. A new fault replaces the
// path's earlier one together with its remaining count.
void hostile_origin::set_fault(const std::string &path, const path_fault &fault) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->faults[path] = fault;
}

void hostile_origin::clear_faults() {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->faults.clear();
}

std::string hostile_origin::base_url() const {
    return "https://127.0.0.1:" + std::to_string(state_ ? state_->port : 0);
}

std::vector<origin_request> hostile_origin::requests() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->requests;
}

size_t hostile_origin::requests_for(const std::string &path) const {
    size_t n = 0;
    // requests() takes the lock itself, so it must not be held here: std::mutex is not recursive.
    for (const origin_request &r : requests()) n += r.path == path;
    return n;
}

size_t hostile_origin::most_connections_at_once() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->most_open;
}

void hostile_origin::accept_loop(std::shared_ptr<state> s) {
    while (!s->stopping) {
        pollfd p{s->listen_fd, POLLIN, 0};
        // Wakes at least every 50 ms to look at `stopping`, which bounds how long stop waits for
        // this thread.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> hold(s->lock);
        // stop may have passed its shutdown loop between the accept and this lock; a connection
        // started now would miss it.
        if (s->stopping) {
            close(fd);
            break;
        }
        s->open_fds.push_back(fd);
        // Those the client still holds: one it closed may not be gone here yet.
        size_t held = 0;
        for (int open : s->open_fds) {
            pollfd q{open, POLLRDHUP, 0};
            // poll gives 0 while the client has neither closed nor failed. The new connection is
            // already in the list and counts itself.
            held += poll(&q, 1, 0) == 0;
        }
        s->most_open = std::max(s->most_open, held);
        s->connections.emplace_back(serve, s, fd);
    }
}

void hostile_origin::serve(std::shared_ptr<state> s, int fd) {
    // A client that stops reading or writing does not hold the origin.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL *ssl = SSL_new(s->tls);
    origin_request record;
    std::string head;
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1 &&
        read_head(ssl, &head)) {
        // The scan widths are one below the array sizes, which leaves room for the terminating
        // NUL.
        char method[16] = {}, target[2048] = {};
        sscanf(head.c_str(), "%15s %2047s", method, target);
        record.path = target;
        record.range_from = range_start(head);
        // A copy, because the entry may be replaced or erased while this answer is still going
        // out.
        path_fault fault;
        {
            std::lock_guard<std::mutex> hold(s->lock);
            auto it = s->faults.find(record.path);
            if (it != s->faults.end()) {
                fault = it->second;
                // With times 2 the first request leaves 1 and the second erases the entry, though
                // both use the fault. A count of 0 is left alone and lasts until it is cleared.
                if (it->second.times != 0 && --it->second.times == 0) s->faults.erase(it);
            }
        }
        std::string body;
        if (fault.status == 200 && !fault.replaced &&
            (record.path.find("..") != std::string::npos ||
             !read_file(s->root + record.path, &body)))
            fault.status = 404;
        if (fault.replaced) body = fault.body;
        record.status = fault.status;
        std::string range_header;
        // For 1000 bytes a start of 400 gives "bytes 400-999/1000" and a body of 600. A start at
        // or beyond the end gets the whole body with 200.
        if (fault.status == 200 && record.range_from > 0 && record.range_from < body.size()) {
            record.status = 206;
            range_header = "Content-Range: bytes " + std::to_string(record.range_from) + "-" +
                           std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                           "\r\n";
            body.erase(0, record.range_from);
        }
        if (record.status != 200 && record.status != 206) body.clear();
        std::string answer = "HTTP/1.1 " + std::to_string(record.status) + " " +
                             reason_of(record.status) + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n" + range_header +
                             "Connection: close\r\n\r\n";
        bool open = write_all(ssl, answer.data(), answer.size());
        size_t step = fault.step_bytes != 0 ? fault.step_bytes : body.size();
        while (open && record.bytes_sent < body.size()) {
            // n never exceeds the distance to a limit, so bytes_sent cannot pass one and the
            // subtractions cannot wrap. With 1000 bytes, steps of 300 and a cut after 500, the
            // pieces are 300 and 200, then n is 0.
            size_t n = std::min({step, body.size() - record.bytes_sent,
                                 fault.stall_after - record.bytes_sent,
                                 fault.cut_after - record.bytes_sent});
            if (n == 0) break;
            open = write_all(ssl, body.data() + record.bytes_sent, n);
            if (open) record.bytes_sent += n;
            if (fault.step_ms != 0 && open && record.bytes_sent < body.size())
                open = s->pause(fault.step_ms);
        }
        // A stall holds the connection until the client gives up.
        while (open && record.bytes_sent == fault.stall_after && !s->stopping) {
            pollfd p{fd, POLLRDHUP, 0};
            if (poll(&p, 1, 50) > 0) break;
        }
        // Only a complete body is followed by TLS's closing message; after a cut the connection
        // just ends.
        if (open && record.bytes_sent == body.size()) SSL_shutdown(ssl);
    }
    if (ssl != nullptr) SSL_free(ssl);
    // The descriptor leaves the list before it is closed, both under the lock: its number can be
    // reused at once, and stop would otherwise shut down another connection.
    std::lock_guard<std::mutex> hold(s->lock);
    if (!record.path.empty()) s->requests.push_back(record);
    for (size_t i = 0; i < s->open_fds.size(); ++i)
        if (s->open_fds[i] == fd) {
            s->open_fds.erase(s->open_fds.begin() + long(i));
            break;
        }
    close(fd);
}

}  // namespace origin_test
