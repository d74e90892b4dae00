// A small HTTPS origin of the tests, run on threads of the test process
// with Debian's OpenSSL: it serves a directory on 127.0.0.1 (GET, with
// "Range: bytes=N-" honoured), one request per connection, and misbehaves
// per path as a test tells it: it drips the body, stalls, answers another
// status, cuts the connection or serves other bytes. nginx stays the
// origin where a real web server is the point (nginx_origin.h).
#ifndef ASSET_BUNDLE_TESTS_ORIGIN_HOSTILE_ORIGIN_H
#define ASSET_BUNDLE_TESTS_ORIGIN_HOSTILE_ORIGIN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_certificates.h"

namespace origin_test {

// What the origin does with a GET of one path (the knobs combine).
struct path_fault {
    int status = 200;          // another: that status with an empty body
    bool replaced = false;     // serve `body` instead of the file
    std::string body;
    size_t step_bytes = 0;     // > 0: the body goes out this many bytes at a time,
    unsigned step_ms = 0;      //   one piece every step_ms
    size_t stall_after = SIZE_MAX;  // no byte after this many (the connection stays open)
    size_t cut_after = SIZE_MAX;    // the connection closes after this many
    unsigned times = 0;        // > 0: for the next `times` requests only
};

path_fault drip(size_t bytes, unsigned every_ms);
path_fault stall_after(size_t bytes);
path_fault answer_status(int status);
path_fault cut_after(size_t bytes);
path_fault serve_instead(std::string body);

// One request as the origin answered it.
struct origin_request {
    std::string path;
    int status = 0;
    uint64_t range_from = 0;  // 0: the whole body was asked for
    uint64_t bytes_sent = 0;  // body bytes
};

class hostile_origin {
public:
    hostile_origin() = default;
    ~hostile_origin() { stop(); }
    hostile_origin(const hostile_origin &) = delete;
    hostile_origin &operator=(const hostile_origin &) = delete;

    // Serves `root` at / with the certificate and key of `certificates`;
    // listens at once. False with *why when it cannot.
    bool start(const std::string &root, const test_certificates &certificates,
               std::string *why);
    // Ends every connection and joins the threads.
    void stop();

    // The behaviour for GET `path` (e.g. "/metadata.json.sig") from now on.
    void set_fault(const std::string &path, const path_fault &fault);
    void clear_faults();

    // "https://127.0.0.1:PORT" without a final slash.
    std::string base_url() const;
    // The requests answered so far (a request is recorded once its answer
    // has ended), in order.
    std::vector<origin_request> requests() const;
    size_t requests_for(const std::string &path) const;
    // The most connections the client held open at once so far (counted as
    // each one comes).
    size_t most_connections_at_once() const;

private:
    struct state;
    static void accept_loop(std::shared_ptr<state> s);
    static void serve(std::shared_ptr<state> s, int fd);

    std::shared_ptr<state> state_;
    std::thread acceptor_;
};

}  // namespace origin_test

#endif
