// A real HTTPS origin for tests: Debian's nginx, run as a child of the test
// on 127.0.0.1 at a free port, with a certificate the test made, serving a
// directory. Everything nginx writes (pid, logs, temporary files) stays in
// the test's work directory; the machine's /etc/nginx is never read.
#ifndef ASSET_BUNDLE_TESTS_ORIGIN_NGINX_ORIGIN_H
#define ASSET_BUNDLE_TESTS_ORIGIN_NGINX_ORIGIN_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_certificates.h"

namespace origin_test {

// One request of nginx's access log.
struct access_entry {
    std::string method, path, protocol;  // protocol: "HTTP/1.1", "HTTP/2.0"
    int status = 0;
    uint64_t bytes = 0;               // body bytes sent
    uint64_t connection = 0;          // nginx's serial number of the connection
    uint64_t connection_request = 0;  // 1 for the first request of the connection
    bool session_reused = false;      // its TLS handshake resumed an earlier session
};

// The requests of an access log's text, in order.
std::vector<access_entry> parse_access_log(const std::string &text);

// What the requests of a log came over: connections (a TLS handshake
// each) and, of them, full handshakes (the session not resumed).
struct connection_count {
    size_t connections = 0;
    size_t full_handshakes = 0;
    size_t most_requests = 0;  // on one connection
};
connection_count count_connections(const std::vector<access_entry> &requests);

struct origin_options {
    std::string root;      // the directory served at /
    std::string work_dir;  // nginx's prefix: config, logs, temporary files (made if missing)
    test_certificates certificates;
    // Directives added to the server block, e.g. "max_ranges 0;" for an
    // origin that ignores Range, or "limit_rate 100k;".
    std::string extra_server_config;
    // Offer HTTP/2 (ALPN h2) besides HTTP/1.1.
    bool http2 = false;
};

class nginx_origin {
public:
    nginx_origin() = default;
    ~nginx_origin() { stop(); }
    nginx_origin(const nginx_origin &) = delete;
    nginx_origin &operator=(const nginx_origin &) = delete;

    // Writes the config and starts nginx, retrying on another port if the
    // chosen one was taken meanwhile; waits until it accepts connections.
    bool start(const origin_options &options, std::string *why);
    // Stops nginx and starts it again on the same port with another
    // extra_server_config, as an origin that changed its behaviour.
    bool restart(const std::string &extra_server_config, std::string *why);
    void stop();
    // SIGKILL: every connection is cut at once, mid-transfer.
    void kill_now();
    // SIGSTOP and SIGCONT: an origin that stalls with its connections open.
    void freeze();
    void thaw();

    int port() const { return port_; }
    // "https://127.0.0.1:PORT" without a final slash.
    std::string base_url() const;
    // One line per request: "$request $status $body_bytes_sent $connection
    // $connection_requests $ssl_session_reused" (parse_access_log).
    std::string access_log() const;
    std::vector<access_entry> requests() const { return parse_access_log(access_log()); }
    // The body bytes sent for requests whose path starts with `prefix`.
    uint64_t bytes_sent(const std::string &prefix) const;

private:
    bool start_on(int port, std::string *why);

    origin_options options_;
    test_support::child process_;
    int port_ = 0;
};

}  // namespace origin_test

#endif
