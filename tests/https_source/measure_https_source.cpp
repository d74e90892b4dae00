// Measures the HTTPS source against its floor, in one run on one nginx:
//   1. throughput: the server fetching a version (download, SHA-256 of every
//      object, staging) against `curl` fetching the same objects into files
//      followed by `sha256sum` of them; the ratio is curl's time over the
//      server's (1.0 or more: the server is as fast or faster);
//   2. a new version sharing 90% of its files with the installed one: the
//      bytes that travel against the bytes that changed.
// Runs in a private /var (tmpfs), so the storage area, the download area and
// curl's files are all in memory.
//   measure_https_source [FILES [MIB_PER_FILE [RUNS]]]   (default 64 4 3)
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

int fail(const std::string &what) { return measure::fail("measure_https_source", what); }

struct bench : measure::measured_device {
    origin_test::nginx_origin origin;

    void write_version(const std::string &version, unsigned files, size_t bytes, unsigned changed) {
        std::string dir = scratch + "/source/demo/" + version;
        test_support::write_file(dir + "/asset_bundle.mf",
                                 "content_version: " + version + "\ntype_version: 1\ntype_id: m\n");
        for (unsigned i = 0; i < files; ++i)
            test_support::write_file(dir + "/data/f" + std::to_string(i),
                                     pattern_bytes(bytes, i < changed ? 1000 + i : i + 1));
    }

    // Seconds from the check until `version` is active; negative on failure.
    double fetch(const std::string &version) {
        auto start = clock_type::now();
        e2e::ask(app, "check", "check");
        bool active = e2e::wait_until(
            [&] { return e2e::ask(app, "version demo 1", "version") == "version 0 " + version; },
            600000);
        return active ? seconds_since(start) : -1;
    }

    // Seconds for curl to fetch `objects` into files and sha256sum to hash them.
    double curl_and_hash(const std::vector<std::string> &objects) {
        system("rm -rf /var/curl-out && mkdir -p /var/curl-out");
        auto start = clock_type::now();
        std::vector<std::string> curl = {
            "/usr/bin/curl", "-sS", "--fail", "--noproxy", "*", "--cacert", certificates.ca_file};
        std::vector<std::string> hash = {"/usr/bin/sha256sum"};
        for (const std::string &sha : objects) {
            curl.push_back("-o");
            curl.push_back("/var/curl-out/" + sha);
            curl.push_back(origin.base_url() + "/objects/" + sha);
            hash.push_back("/var/curl-out/" + sha);
        }
        for (const auto *argv : {&curl, &hash}) {
            e2e::child c = e2e::spawn(*argv, scratch + "/curl.log", false);
            int status = e2e::wait_exit(c, 600000);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
        }
        return seconds_since(start);
    }
};

}  // namespace

int main(int argc, char **argv) {
    unsigned files = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 64;
    size_t mib = argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 4;
    unsigned runs = argc > 3 ? static_cast<unsigned>(atoi(argv[3])) : 3;
    if (files < 10 || mib == 0 || runs == 0) return fail("needs FILES >= 10, MIB >= 1, RUNS >= 1");
    std::string why;
    bench b;
    if (!b.set_up("ab-measure", &why)) return fail(why);
    const size_t bytes = mib << 20;
    b.write_version("1.0", files, bytes, 0);
    if (!b.publish(&why)) return fail(why);
    if (!b.origin.start({b.repo, b.scratch + "/nginx", b.certificates, ""}, &why)) return fail(why);
    std::vector<std::string> objects;
    for (unsigned i = 0; i < files; ++i)
        objects.push_back(ab_repository::sha256_hex(pattern_bytes(bytes, i + 1)));

    double best_server = 1e9, best_curl = 1e9;
    for (unsigned run = 0; run < runs; ++run) {
        if (!b.start(b.origin.base_url())) return fail("the server or the client did not start");
        double server = b.fetch("1.0");
        b.stop();
        double curl = b.curl_and_hash(objects);
        if (server < 0 || curl < 0) return fail("a fetch failed; see " + b.scratch);
        printf("run %u: server %.3f s, curl + sha256sum %.3f s\n", run + 1, server, curl);
        best_server = std::min(best_server, server);
        best_curl = std::min(best_curl, curl);
    }
    double total_mib = double(files) * double(mib);
    printf(
        "download of %u x %zu MiB: server %.0f MiB/s, curl + sha256sum %.0f MiB/s, "
        "ratio %.2f (goal >= 1.0)\n",
        files, mib, total_mib / best_server, total_mib / best_curl, best_curl / best_server);

    // A new version sharing 90% of its files with the installed one.
    if (!b.start(b.origin.base_url()) || b.fetch("1.0") < 0) return fail("cannot install 1.0");
    unsigned changed = files / 10;
    b.write_version("1.1", files, bytes, changed);
    if (!b.publish(&why)) return fail(why);
    uint64_t objects_before = b.origin.bytes_sent("/objects/");
    uint64_t metadata_before = b.origin.bytes_sent("/metadata");
    if (b.fetch("1.1") < 0) return fail("cannot install 1.1");
    // nginx logs a request once its last byte went out: all of them are in
    // its log once it has stopped.
    b.origin.stop();
    uint64_t travelled = b.origin.bytes_sent("/objects/") - objects_before;
    uint64_t metadata = b.origin.bytes_sent("/metadata") - metadata_before;
    uint64_t changed_bytes = uint64_t(changed) * bytes;
    printf(
        "new version sharing %u of %u files: %llu object bytes travelled for %llu changed "
        "(%.4fx; the rest is the manifest and the file list), plus %llu bytes of metadata\n",
        files - changed, files, static_cast<unsigned long long>(travelled),
        static_cast<unsigned long long>(changed_bytes), double(travelled) / double(changed_bytes),
        static_cast<unsigned long long>(metadata));
    b.stop();
    b.tear_down();
    return 0;
}
