// Measures what a slow or hostile origin costs the HTTPS source, in a
// private /var:
//   offer  one bundle's 10 MiB object served at 128 KiB/s by nginx
//          (limit_rate) and an unrelated 1 KB bundle: the seconds from the
//          check until the small bundle is offered, and how far the slow one
//          has come by then;
//   drip   metadata.json.sig dripped by the tests' own origin, once above
//          the minimum rate (ended by document_timeout) and once below it
//          (ended by the low-speed window): the seconds from the check until
//          the warning, against the configured bound.
//   measure_slow_origin [offer|drip|all] [DOCUMENT_TIMEOUT [LOW_SPEED_TIME]]
//                                                    (default all 10 5)
// DOCUMENT_TIMEOUT is below 12 s: the 60 KB signature dripped at 5000 B/s
// is whole after 12 s (at the defaults, 1024 B/s over 60 s, a signature of
// at most 64 KiB that keeps above the minimum rate is whole within 64 s).
// ASSET_BUNDLE_MEASURE_SERVER names another server binary (an older build,
// for `offer`: `drip` needs the bounds' settings).
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "digest.h"
#include "hostile_origin.h"
#include "measured_device.h"
#include "nginx_origin.h"
#include "test_content.h"

namespace {

using measure::clock_type;
using measure::seconds_since;
using origin_test::pattern_bytes;

int fail(const std::string &what) { return measure::fail("measure_slow_origin", what); }

uint64_t file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

struct bench : measure::measured_device {
    void write_version(const std::string &bundle, const std::string &file,
                       const std::string &bytes) {
        std::string dir = scratch + "/source/" + bundle + "/1.0";
        test_support::write_file(dir + "/asset_bundle.mf",
                                 "content_version: 1.0\ntype_version: 1\ntype_id: m\n");
        test_support::write_file(dir + "/" + file, bytes);
    }

    bool log_has(const std::string &text) {
        return e2e::read_text(scratch + "/server.log").find(text) != std::string::npos;
    }
};

int measure_offer(bench &b) {
    const std::string slow = pattern_bytes(10 << 20, 41);
    b.write_version("demo", "data/big", slow);
    b.write_version("other", "data/small", pattern_bytes(1000, 42));
    std::string why;
    if (!b.publish(&why)) return fail(why);
    origin_test::nginx_origin origin;
    std::string object = "/objects/" + ab_repository::sha256_hex(slow);
    if (!origin.start({b.repo, b.scratch + "/nginx", b.certificates,
                       "location = " + object + " { limit_rate 128k; }"},
                      &why))
        return fail(why);
    if (!b.start(origin.base_url(), {}) ||
        e2e::ask(b.app, "register other 1 - 1", "register") != "register 0")
        return fail("the server or the client did not start");
    auto start = clock_type::now();
    e2e::ask(b.app, "check", "check");
    if (!e2e::wait_line(b.app, "new_content other", nullptr, 600000))
        return fail("the small bundle was never offered");
    double offered = seconds_since(start);
    uint64_t part = file_size("/var/lib/measure-state/downloads/objects/" +
                              ab_repository::sha256_hex(slow) + ".part");
    bool slow_done = e2e::exists("/var/asset_bundle/demo/versions/1.0");
    printf("offer: the 1 KB bundle offered %.2f s after the check (goal < 2 s); the 10 MiB "
           "bundle at 128 KiB/s %s (%llu of %zu bytes in its part)\n",
           offered, slow_done ? "was staged already" : "was still downloading",
           static_cast<unsigned long long>(part), slow.size());
    b.stop();
    origin.stop();
    return 0;
}

// Seconds from a check until the log holds `text`, with the signature
// served by `fault`; negative when it never comes.
double until_warning(bench &b, const origin_test::path_fault &fault,
                     const std::vector<std::string> &settings, const std::string &text) {
    origin_test::hostile_origin origin;
    std::string why;
    if (!origin.start(b.repo, b.certificates, &why)) return -1;
    origin.set_fault("/metadata.json.sig", fault);
    if (!b.start(origin.base_url(), settings)) return -1;
    auto start = clock_type::now();
    e2e::ask(b.app, "check", "check");
    bool logged = e2e::wait_until([&] { return b.log_has(text); }, 600000);
    double seconds = seconds_since(start);
    b.stop();
    origin.stop();
    return logged ? seconds : -1;
}

int measure_drip(bench &b, unsigned document_timeout, unsigned low_speed_time) {
    b.write_version("demo", "data/a", "one");
    std::string why;
    if (!b.publish(&why)) return fail(why);
    std::string padded = e2e::read_text(b.repo + "/metadata.json.sig") + std::string(60000, ' ');
    std::vector<std::string> settings = {"--document-timeout", std::to_string(document_timeout),
                                         "--low-speed-time", std::to_string(low_speed_time)};
    origin_test::path_fault above = origin_test::serve_instead(padded);
    above.step_bytes = 1000;  // 5000 bytes a second
    above.step_ms = 200;
    double seconds = until_warning(b, above, settings, "metadata.json.sig: not done within");
    if (seconds < 0) return fail("no warning for the signature dripped above the minimum rate");
    printf("drip: metadata.json.sig at 5000 B/s ended with a warning %.2f s after the check "
           "(document_timeout %u s)\n",
           seconds, document_timeout);
    origin_test::path_fault below = origin_test::serve_instead(padded);
    below.step_bytes = 1;  // one byte a second
    below.step_ms = 1000;
    // The document's own bound past the window, which then ends it.
    settings[1] = std::to_string(2 * low_speed_time + 10);
    seconds = until_warning(b, below, settings, "metadata.json.sig: Operation too slow");
    if (seconds < 0) return fail("no warning for the signature dripped below the minimum rate");
    printf("drip: metadata.json.sig at 1 B/s ended with a warning %.2f s after the check "
           "(low_speed_time %u s)\n",
           seconds, low_speed_time);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string what = argc > 1 ? argv[1] : "all";
    unsigned document_timeout = argc > 2 ? unsigned(atoi(argv[2])) : 10;
    unsigned low_speed_time = argc > 3 ? unsigned(atoi(argv[3])) : 5;
    if ((what != "offer" && what != "drip" && what != "all") || document_timeout == 0 ||
        low_speed_time == 0)
        return fail("usage: measure_slow_origin [offer|drip|all] [DOCUMENT_TIMEOUT "
                    "[LOW_SPEED_TIME]]");
    // The signature dripped above the minimum rate is whole after 12 s.
    if (document_timeout >= 12) return fail("DOCUMENT_TIMEOUT needs to be below 12 seconds");
    std::string why;
    bench b;
    const char *other_server = getenv("ASSET_BUNDLE_MEASURE_SERVER");
    if (other_server != nullptr) b.server_path = other_server;
    if (!b.set_up("ab-measure-slow", &why)) return fail(why);
    int rc = 0;
    if (what != "drip") rc = measure_offer(b);
    if (rc == 0 && what != "offer") {
        test_support::remove_tree(b.scratch + "/source");
        test_support::remove_tree(b.repo);
        rc = measure_drip(b, document_timeout, low_speed_time);
    }
    b.tear_down();
    return rc;
}
