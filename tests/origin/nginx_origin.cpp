#include "nginx_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "child_process.h"
#include "scratch_dir.h"

namespace origin_test {

namespace {

using test_support::read_file;

// Port and address go in network byte order. Port 0 asks the kernel to choose one at bind.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    return address;
}

// A port the kernel just handed out on 127.0.0.1; nginx binds it next.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    // Closing frees the port for nginx, but also for anyone else until nginx binds it; start()
    // therefore tries again with a new one.
    if (fd >= 0) close(fd);
    return port;
}

// A plain TCP connect, closed at once: it shows that nginx listens, not that TLS works.
bool accepts_connections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// Everything runs in one process, so a signal to the child's pid reaches the process that holds
// the connections. The log_format must stay in the order parse_access_log reads: $request alone
// supplies three of its fields, method, path and protocol.
std::string config_text(const origin_options &o, int port) {
    const std::string &w = o.work_dir;
    std::ostringstream c;
    // One process, no user switch: the files it serves belong to the test.
    c << "master_process off;\n"
      << "worker_processes 1;\n"
      << "pid " << w << "/nginx.pid;\n"
      << "error_log " << w << "/error.log info;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  log_format transfer '$request $status $body_bytes_sent $connection "
         "$connection_requests $ssl_session_reused';\n"
      << "  access_log " << w << "/access.log transfer;\n"
      << "  client_body_temp_path " << w << "/temp/body;\n"
      << "  proxy_temp_path " << w << "/temp/proxy;\n"
      << "  fastcgi_temp_path " << w << "/temp/fastcgi;\n"
      << "  uwsgi_temp_path " << w << "/temp/uwsgi;\n"
      << "  scgi_temp_path " << w << "/temp/scgi;\n"
      << "  types { application/json json sig; }\n"
      << "  default_type application/octet-stream;\n"
      // A connection may carry every request of a test (nginx closes one
      // after 1000 by default).
      << "  keepalive_requests 1000000;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << (o.http2 ? " ssl http2;\n" : " ssl;\n")
      << "    ssl_certificate " << o.certificates.server_cert << ";\n"
      << "    ssl_certificate_key " << o.certificates.server_key << ";\n"
      // As CDNs do: TLS 1.3, whose session tickets a client resumes.
      << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      << "    root " << o.root << ";\n"
      << "    " << o.extra_server_config << "\n"
      << "  }\n"
      << "}\n";
    return c.str();
}

}  // namespace

bool nginx_origin::start(const origin_options &options, std::string *why) {
    options_ = options;
    // The mkdir results are ignored, so existing directories will do. "temp" has to be there
    // first: nginx creates the last level of its temporary paths, not their parents.
    mkdir(options.work_dir.c_str(), 0700);
    mkdir((options.work_dir + "/temp").c_str(), 0700);
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = free_port();
        if (port != 0 && start_on(port, why)) return true;
    }
    return false;
}

bool nginx_origin::start_on(int port, std::string *why) {
    const std::string &w = options_.work_dir;
    // The temporary stream closes at the end of this statement, so the config is complete on disk
    // before nginx reads it. "-e" sends errors from before the config is read to the work
    // directory too, and "daemon off;" keeps nginx as the spawned pid.
    std::ofstream(w + "/nginx.conf") << config_text(options_, port);
    process_ = test_support::spawn({ORIGIN_TEST_NGINX, "-p", w, "-c", w + "/nginx.conf", "-e",
                                    w + "/error.log", "-g", "daemon off;"},
                                   w + "/nginx.out", false);
    if (process_.pid < 0) {
        *why = "cannot start nginx";
        return false;
    }
    // An exit means the port was taken meanwhile, or worse.
    bool exited = false;
    // An exit also ends the wait, so a bad config fails at once instead of after 5 seconds. The
    // exit is looked at first because another process on the port could accept the connection.
    auto up = [&] {
        exited = test_support::has_exited(process_.pid);
        return exited || accepts_connections(port);
    };
    if (test_support::wait_until(up, 5000) && !exited) {
        port_ = port;
        return true;
    }
    // Stopped before the logs are read, and so that no half-started nginx outlives the failed
    // attempt.
    stop();
    *why = "nginx did not start: " + read_file(w + "/error.log") + read_file(w + "/nginx.out");
    return false;
}

// The work directory stays the same and nginx appends to its logs, so access_log() still holds the
// requests from before the restart. There is no retry on another port, since callers already use
// this one.
bool nginx_origin::restart(const std::string &extra_server_config, std::string *why) {
    stop();
    options_.extra_server_config = extra_server_config;
    return start_on(port_, why);
}

void nginx_origin::kill_now() { test_support::stop(process_, SIGKILL); }

void nginx_origin::freeze() {
    // The guard matters: kill() with pid 0 or -1 would signal a whole group of processes, the test
    // included.
    if (process_.pid > 0) kill(process_.pid, SIGSTOP);
}

void nginx_origin::thaw() {
    if (process_.pid > 0) kill(process_.pid, SIGCONT);
}

void nginx_origin::stop() {
    if (process_.pid <= 0) return;
    // A process halted by SIGSTOP does not act on SIGTERM until it is continued.
    thaw();
    kill(process_.pid, SIGTERM);
    test_support::wait_exit(process_, 3000);  // killed if it does not stop
}

std::string nginx_origin::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string nginx_origin::access_log() const {
    return read_file(options_.work_dir + "/access.log");
}

// Plain prefix match: "/objects/" sums all objects, an empty prefix every request.
uint64_t nginx_origin::bytes_sent(const std::string &prefix) const {
    uint64_t total = 0;
    for (const access_entry &e : requests())
        if (e.path.compare(0, prefix.size(), prefix) == 0) total += e.bytes;
    return total;
}

std::vector<access_entry> parse_access_log(const std::string &text) {
    std::istringstream lines(text);
    std::vector<access_entry> entries;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        access_entry e;
        std::string reused;
        // "GET /metadata.json HTTP/1.1 200 512 3 1 r" is status 200, 512 bytes, first request of
        // connection 3, session reused. A line with too few fields, such as one still being
        // written, is skipped.
        if (fields >> e.method >> e.path >> e.protocol >> e.status >> e.bytes >> e.connection >>
            e.connection_request >> reused) {
            e.session_reused = reused == "r";
            entries.push_back(e);
        }
    }
    return entries;
}

// Requests on connections 3, 3 and 5, with only 5 resumed, give 2 connections, 1 full handshake
// and most_requests 2. An empty log gives zeros.
connection_count count_connections(const std::vector<access_entry> &requests) {
    std::map<uint64_t, size_t> per_connection;
    std::set<uint64_t> full;
    for (const access_entry &e : requests) {
        ++per_connection[e.connection];
        if (!e.session_reused) full.insert(e.connection);
    }
    connection_count count;
    count.connections = per_connection.size();
    count.full_handshakes = full.size();
    for (const auto &[connection, n] : per_connection)
        count.most_requests = std::max(count.most_requests, n);
    return count;
}

}  // namespace origin_test
