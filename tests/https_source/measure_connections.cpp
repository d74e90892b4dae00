// Measures a first download of a version of many objects against its
// floor, and the connections it takes, in one run on one nginx:
//   the server fetching the version (a 100 MB file, four of 16.5 MB and
//   1,000 small files, half of random and half of text-like bytes) from a
//   check until it is active, against `curl` fetching the same objects
//   over one connection into files, `openssl dgst -sha256` of them and one
//   `sync`; the connections and full TLS handshakes each took, from nginx's
//   access log. Format 1 (a file is one object) by default, or chunked.
// Runs in a private /var (tmpfs).
//   measure_connections [RUNS [FORMAT [h1|h2]]]   (default 3 1 h1)
// ASSET_BUNDLE_MEASURE_BEFORE names another server binary (an older build)
// measured in the same runs, interleaved.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "digest.h"
#include "measured_device.h"
#include "nginx_origin.h"
#include "test_content.h"

namespace {

using measure::clock_type;
using measure::seconds_since;
using origin_test::pattern_bytes;

int fail(const std::string &what) { return measure::fail("measure_connections", what); }

// `size` bytes of words, the same for the same seed: text that compresses.
std::string text_bytes(size_t size, unsigned seed) {
    static const char *const words[] = {"asset ", "bundle ", "version ", "chunk ",  "object ",
                                        "the ",   "of ",     "and ",     "file\n", "device ",
                                        "map ",   "voice ",  "origin ",  "list ",  "tile "};
    std::string text;
    text.reserve(size + 16);
    uint32_t x = seed * 2654435761u + 7;
    while (text.size() < size) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        text += words[x % (sizeof words / sizeof *words)];
    }
    text.resize(size);
    return text;
}

struct measured {
    double best = 1e9;
    origin_test::connection_count connections;
};

struct bench : measure::measured_device {
    origin_test::nginx_origin origin;
    std::vector<std::string> objects;  // their SHA-256, each once

    void write_version() {
        std::string dir = scratch + "/source/demo/1.0";
        test_support::write_file(dir + "/asset_bundle.mf",
                                 "content_version: 1.0\ntype_version: 1\ntype_id: m\n");
        auto add = [&](const std::string &name, const std::string &bytes) {
            test_support::write_file(dir + "/" + name, bytes);
            std::string sha = ab_repository::sha256_hex(bytes);
            if (std::find(objects.begin(), objects.end(), sha) == objects.end())
                objects.push_back(sha);
        };
        add("data/big", pattern_bytes(100 * 1000 * 1000, 1));
        for (unsigned i = 0; i < 4; ++i)
            add("data/medium" + std::to_string(i),
                i % 2 ? text_bytes(16500 * 1000, 10 + i) : pattern_bytes(16500 * 1000, 10 + i));
        for (unsigned i = 0; i < 1000; ++i) {
            size_t size = 1024 + (i * 7919) % 67400;  // 1 KB to 68 KB, 35 KB on average
            add("data/small/" + std::to_string(i),
                i % 2 ? text_bytes(size, 100 + i) : pattern_bytes(size, 100 + i));
        }
    }

    // The requests logged since `from` requests.
    origin_test::connection_count connections_since(size_t from) {
        std::vector<origin_test::access_entry> all = origin.requests();
        return origin_test::count_connections(
            std::vector<origin_test::access_entry>(all.begin() + long(std::min(from, all.size())),
                                                   all.end()));
    }

    // Seconds from the check until 1.0 is active with `server`; negative on failure.
    double fetch(const std::string &server) {
        server_path = server;
        if (!start(origin.base_url())) return -1;
        auto begin = clock_type::now();
        e2e::ask(app, "check", "check");
        bool active = e2e::wait_until(
            [&] { return e2e::ask(app, "version demo 1", "version") == "version 0 1.0"; }, 600000);
        double seconds = seconds_since(begin);
        stop();
        return active ? seconds : -1;
    }

    // Seconds for curl to fetch every object over one connection into
    // files, openssl to hash them and one sync.
    double floor() {
        system("rm -rf /var/curl-out && mkdir -p /var/curl-out");
        std::vector<std::string> curl = {
            "/usr/bin/curl", "-sS", "--fail", "--noproxy", "*", "--cacert", certificates.ca_file};
        std::vector<std::string> hash = {"/usr/bin/openssl", "dgst", "-sha256"};
        for (const std::string &sha : objects) {
            curl.push_back("-o");
            curl.push_back("/var/curl-out/" + sha);
            curl.push_back(origin.base_url() + "/objects/" + sha);
            hash.push_back("/var/curl-out/" + sha);
        }
        std::vector<std::string> sync = {"/bin/sync"};
        auto begin = clock_type::now();
        for (const auto *argv : {&curl, &hash, &sync}) {
            e2e::child c = e2e::spawn(*argv, scratch + "/curl.log", false);
            int status = e2e::wait_exit(c, 600000);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
        }
        return seconds_since(begin);
    }
};

void print_row(const char *name, const measured &m, double floor) {
    printf("%-26s %8.3f s %7.2fx %6zu connections, %zu full TLS handshakes, up to %zu "
           "requests on one\n",
           name, m.best, m.best / floor, m.connections.connections,
           m.connections.full_handshakes, m.connections.most_requests);
}

}  // namespace

int main(int argc, char **argv) {
    unsigned runs = argc > 1 ? unsigned(atoi(argv[1])) : 3;
    uint32_t format = argc > 2 ? uint32_t(atoi(argv[2])) : 1;
    std::string http = argc > 3 ? argv[3] : "h1";
    if (runs == 0 || (format != 1 && format != 2) || (http != "h1" && http != "h2"))
        return fail("usage: measure_connections [RUNS [1|2 [h1|h2]]]");
    std::string why;
    bench b;
    if (!b.set_up("ab-measure-connections", &why)) return fail(why);
    std::vector<std::pair<std::string, std::string>> servers = {
        {"server", ASSET_BUNDLE_SERVER_PATH}};
    if (const char *before = getenv("ASSET_BUNDLE_MEASURE_BEFORE"))
        servers.insert(servers.begin(), {"server before", before});
    b.write_version();
    if (!b.publish(&why, format)) return fail(why);
    if (!b.origin.start({b.repo, b.scratch + "/nginx", b.certificates, "", http == "h2"}, &why))
        return fail(why);
    std::vector<measured> results(servers.size());
    measured curl;
    for (unsigned run = 0; run < runs; ++run) {
        printf("run %u:", run + 1);
        for (size_t i = 0; i < servers.size(); ++i) {
            size_t logged = b.origin.requests().size();
            double seconds = b.fetch(servers[i].second);
            if (seconds < 0) return fail(servers[i].first + " failed; see " + b.scratch);
            usleep(300 * 1000);  // nginx logs a request once its last byte went out
            results[i].best = std::min(results[i].best, seconds);
            results[i].connections = b.connections_since(logged);
            printf(" %s %.3f s,", servers[i].first.c_str(), seconds);
        }
        size_t logged = b.origin.requests().size();
        double seconds = b.floor();
        if (seconds < 0) return fail("curl failed; see " + b.scratch);
        usleep(300 * 1000);
        curl.best = std::min(curl.best, seconds);
        curl.connections = b.connections_since(logged);
        printf(" curl floor %.3f s\n", seconds);
        fflush(stdout);
    }
    printf("first download of %zu objects (format %u, %s), the best of %u runs, against the "
           "floor:\n",
           b.objects.size(), format, http == "h2" ? "HTTP/2 offered" : "HTTP/1.1 only", runs);
    print_row("curl + openssl + sync", curl, curl.best);
    for (size_t i = 0; i < servers.size(); ++i)
        print_row(servers[i].first.c_str(), results[i], curl.best);
    b.origin.stop();
    b.tear_down();
    return 0;
}
