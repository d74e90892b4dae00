// The fixture of the HTTPS source's tests: Debian's nginx on 127.0.0.1
// with a certificate made by the test, serving a repository made by the
// publisher (or the tests' own origin that misbehaves per path,
// hostile_origin.h); the real server and the e2e test clients, in a
// private /var.
#ifndef ASSET_BUNDLE_TESTS_HTTPS_SOURCE_FIXTURE_H
#define ASSET_BUNDLE_TESTS_HTTPS_SOURCE_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "digest.h"
#include "e2e_harness.h"
#include "file_list.h"
#include "hostile_origin.h"
#include "metadata.h"
#include "nginx_origin.h"
#include "private_var.h"
#include "publisher.h"
#include "signatures.h"
#include "test_content.h"

namespace https_source_test {

namespace ar = ab_repository;
using e2e::ask;
using e2e::child;
using e2e::exists;
using e2e::read_text;
using e2e::wait_line;
using e2e::wait_until;
using origin_test::pattern_bytes;

inline const std::string asset_dir = "/var/asset_bundle/demo";

inline uint64_t file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The body bytes of the answers to GET `path` with `status`, one per request.
inline std::vector<uint64_t> answers_in(const std::string &log, const std::string &path, int status) {
    std::vector<uint64_t> out;
    for (const origin_test::access_entry &e : origin_test::parse_access_log(log))
        if (e.path == path && e.status == status) out.push_back(e.bytes);
    return out;
}

class HttpsSource : public testing::Test {
protected:
    void SetUp() override {
        runtime_dir_ = test_support::make_temp_dir("ab-https-run");
        scratch_ = test_support::make_temp_dir("ab-https");
        setenv("ASSET_BUNDLE_RUNTIME_DIR", runtime_dir_.c_str(), 1);
        setenv("ASSET_BUNDLE_TIME_SCALE", "0.02", 1);
        // The origin is on 127.0.0.1: never through a proxy of the machine.
        setenv("no_proxy", "127.0.0.1", 1);
        setenv("NO_PROXY", "127.0.0.1", 1);
        std::string why;
        ASSERT_TRUE(ab_publish::make_key_pair(path("publisher"), &why)) << why;
        test_support::write_file(path("keys/publisher.pub"), read_text(path("publisher.pub")));
        ASSERT_TRUE(origin_test::make_test_certificates(scratch_, "origin", &certificates_, &why))
            << why;
    }

    void TearDown() override {
        stop_everything();
        if (HasFailure() || getenv("E2E_SHOW_LOG"))
            std::fprintf(stderr, "--- server log ---\n%s--- origin ---\n%s",
                         read_text(server_log()).c_str(), origin_.access_log().c_str());
        test_support::remove_tree(runtime_dir_);
        test_support::remove_tree(scratch_);
    }

    // Ends the clients, the server and the origins, as a row of a table
    // ends before the next one starts afresh.
    void stop_everything() {
        for (child &c : clients_) e2e::stop(c, SIGKILL);
        clients_.clear();
        if (server_.running()) server_.stop();
        origin_.stop();
        hostile_.stop();
    }

    std::string path(const std::string &name) const { return scratch_ + "/" + name; }
    std::string server_log() const { return path("server.log"); }
    std::string repo() const { return path("repo"); }

    // SOURCE/demo/VERSION with its manifest and `files` (path -> bytes).
    void add_version(const std::string &version, const std::map<std::string, std::string> &files,
                     unsigned type_version = 1) {
        add_bundle_version("demo", version, files, type_version);
    }

    void add_bundle_version(const std::string &bundle, const std::string &version,
                            const std::map<std::string, std::string> &files,
                            unsigned type_version = 1) {
        std::string dir = path("source/" + bundle + "/" + version);
        test_support::write_file(dir + "/asset_bundle.mf",
                                 "content_version: " + version + "\ntype_version: " +
                                     std::to_string(type_version) + "\ntype_id: https.test\n");
        for (const auto &[name, bytes] : files) test_support::write_file(dir + "/" + name, bytes);
    }

    void publish(const std::string &key = "publisher", int64_t now = time(nullptr),
                 const std::string &out = "") {
        ab_publish::publish_report report;
        std::string why;
        ASSERT_TRUE(ab_publish::publish(signing(key, now, out), path("source"), &report, &why))
            << why;
    }

    // Publishes SOURCE in `format` with the publisher's key.
    void publish_as(uint32_t format) {
        ab_publish::signing_options options = signing("publisher");
        options.format = format;
        ab_publish::publish_report report;
        std::string why;
        ASSERT_TRUE(ab_publish::publish(options, path("source"), &report, &why)) << why;
    }

    ab_publish::signing_options signing(const std::string &key, int64_t now = time(nullptr),
                                        const std::string &out = "") const {
        return {path(key + ".key"), out.empty() ? repo() : out, now, 30};
    }

    void start_origin(const std::string &extra = "") {
        std::string why;
        ASSERT_TRUE(origin_.start({repo(), path("nginx"), certificates_, extra}, &why)) << why;
        origin_url_ = origin_.base_url();
    }

    // The tests' own origin instead of nginx, serving `root` (default the
    // repository) with `certificates` (default those the server trusts).
    void start_hostile_origin(const std::string &root = "",
                              const origin_test::test_certificates *certificates = nullptr) {
        std::string why;
        ASSERT_TRUE(hostile_.start(root.empty() ? repo() : root,
                                   certificates ? *certificates : certificates_, &why))
            << why;
        origin_url_ = hostile_.base_url();
    }

    void restart_origin(const std::string &extra) {
        std::string why;
        ASSERT_TRUE(origin_.restart(extra, &why)) << why;
    }

    void start_server(const std::vector<std::string> &extra = {}) {
        ASSERT_TRUE(server_.start(server_argv(extra), server_log(), scratch_)) << server_.why();
    }

    // The server's command line for the origin started last, with `extra`.
    std::vector<std::string> server_argv(const std::vector<std::string> &extra = {},
                                         const char *program = ASSET_BUNDLE_SERVER_PATH) const {
        std::vector<std::string> argv = {program,
                                         "--config",
                                         "/dev/null",
                                         "--source",
                                         origin_url_ + "/",
                                         "--ca-file",
                                         certificates_.ca_file,
                                         "--trusted-keys",
                                         path("keys"),
                                         "--state-dir",
                                         path("state"),
                                         "--retry-delay",
                                         "50",
                                         "--retry-delay-cap",
                                         "400",
                                         "--stall-timeout",
                                         "1",
                                         "--download-attempts",
                                         "30",
                                         "--verbose"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    void kill_server() { server_.stop(SIGKILL); }

    // The fence after a check (e2e::wait_until_settled): then "no new
    // content" means that the check ended without any.
    bool settled(child &app) {
        return e2e::wait_until_settled({&app}, runtime_dir_ + "/asset_bundle_status.sock",
                                       server_log());
    }

    child &start_app(const std::string &installed = "-") {
        std::string log = path("client" + std::to_string(clients_.size()) + ".log");
        clients_.push_back(e2e::spawn({ASSET_BUNDLE_E2E_CLIENT_PATH}, log, true));
        child &c = clients_.back();
        EXPECT_TRUE(wait_line(c, "ready", nullptr));
        EXPECT_EQ(ask(c, "register demo 1 " + installed + " 1", "register"), "register 0");
        return c;
    }

    // Asks for a check and waits until `version` is active.
    bool check_until_active(child &app, const std::string &version, int timeout_ms = 20000) {
        ask(app, "check", "check");
        return wait_until(
            [&] { return ask(app, "version demo 1", "version") == "version 0 " + version; },
            timeout_ms);
    }

    // Publishes `big` as demo 1.0 on an origin slowed to `rate`, starts the
    // server (with `server_extra`), asks for a check and returns once at
    // least `part` bytes of it are in its part file.
    child &start_slow_download(const std::string &big, const std::string &rate, uint64_t part,
                               const std::vector<std::string> &server_extra = {}) {
        add_version("1.0", {{"data/big", big}});
        publish();
        start_origin("limit_rate " + rate + ";");
        start_server(server_extra);
        child &app = start_app();
        ask(app, "check", "check");
        EXPECT_TRUE(wait_until([&] { return file_size(part_path(big)) >= part; }));
        return app;
    }

    // Replaces the file list of `version` in the repository by the one
    // `mutate` makes of it, with the metadata re-signed by the publisher's
    // key: a list the publisher would never write, as an attacker with the
    // key could.
    void replace_file_list(const std::string &version,
                           const std::function<void(ar::file_list &)> &mutate) {
        ar::repository_metadata metadata;
        std::string why;
        ASSERT_TRUE(ar::parse_metadata(read_text(repo() + "/metadata.json"), &metadata, &why));
        for (ar::published_bundle &bundle : metadata.bundles)
            for (ar::published_version &v : bundle.versions) {
                if (v.content_version != version) continue;
                std::string bytes = read_text(repo() + "/objects/" + v.file_list.sha256);
                ar::file_list list;
                ASSERT_TRUE(
                    ar::check_file_list(bytes, v.file_list, bundle.name, version, {}, &list, &why))
                    << why;
                mutate(list);
                bytes = ar::file_list_to_json(list);
                v.file_list = {ar::sha256_hex(bytes), bytes.size()};
                test_support::write_file(repo() + "/objects/" + v.file_list.sha256, bytes);
            }
        sign_and_serve(metadata);
    }

    // Publishes demo 1.0 (metadata version 1), keeps that repository as
    // `copy`, then publishes 2.0 (version 2).
    void publish_two_versions(const std::string &copy) {
        add_version("1.0", {{"data/a", "one"}});
        publish();
        ASSERT_EQ(system(("cp -a " + repo() + " " + path(copy)).c_str()), 0);
        add_version("2.0", {{"data/a", "two"}});
        publish();
    }

    // Serves the metadata of the repository kept as `copy`.
    void serve_metadata_of(const std::string &copy) {
        for (const char *name : {"/metadata.json", "/metadata.json.sig"})
            test_support::write_file(repo() + name, read_text(path(copy) + name));
    }

    // The public key made as `name`, as metadata names it.
    std::string key_hex(const std::string &name) const {
        std::string hex, why;
        EXPECT_TRUE(ar::public_key_from_pem(read_text(path(name + ".pub")), &hex, &why)) << why;
        return hex;
    }

    // Writes `metadata` into the repository, signed by the publisher's key.
    void sign_and_serve(const ar::repository_metadata &metadata) {
        std::string text = ar::metadata_to_json(metadata), signature, key, why;
        ASSERT_TRUE(
            ar::sign_message(read_text(path("publisher.key")), text, &signature, &key, &why))
            << why;
        test_support::write_file(repo() + "/metadata.json", text);
        test_support::write_file(repo() + "/metadata.json.sig",
                                 ar::signatures_to_json({{key, signature}}));
    }

    // The times (milliseconds of the day) of the server's progress lines.
    std::vector<int64_t> progress_times() const {
        std::istringstream lines(read_text(server_log()));
        std::vector<int64_t> times;
        std::string line;
        int h = 0, m = 0, sec = 0, ms = 0;
        while (std::getline(lines, line))
            if (line.find(" object(s), ") != std::string::npos &&
                sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms) == 4)
                times.push_back(((h * 60 + m) * 60 + sec) * 1000 + ms);
        return times;
    }

    // How often the server log holds `text`.
    size_t log_count(const std::string &text) const {
        std::string log = read_text(server_log());
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    bool wait_log(const std::string &text, size_t count = 1, int timeout_ms = 20000) const {
        return wait_until([&] { return log_count(text) >= count; }, timeout_ms);
    }

    // The first line of the server log that holds `text`, or "".
    std::string log_line_with(const std::string &text) const {
        std::istringstream lines(read_text(server_log()));
        std::string line;
        while (std::getline(lines, line))
            if (line.find(text) != std::string::npos) return line;
        return std::string();
    }

    // What STATE/downloads/DIR (objects, chunks, trees) holds once it is
    // empty, or when the wait for that runs out: the check's job prunes the
    // area at its end, after each bundle's check (and its status) has ended.
    std::vector<std::string> download_area_left(const std::string &dir) const {
        std::vector<std::string> left;
        wait_until([&] {
            left = e2e::list_tree(path("state/downloads/" + dir));
            return left.empty();
        });
        return left;
    }

    std::string object_path(const std::string &bytes) const {
        return repo() + "/objects/" + ar::sha256_hex(bytes);
    }
    std::string part_path(const std::string &bytes) const {
        return path("state/downloads/objects/" + ar::sha256_hex(bytes) + ".part");
    }
    std::string object_url_path(const std::string &bytes) const {
        return "/objects/" + ar::sha256_hex(bytes);
    }

    // The answers of the origin to GET /objects/SHA256 with `status`, once
    // at least `at_least` are in its access log (written after the last
    // byte went out, so possibly after the server has them all).
    std::vector<uint64_t> answers(const std::string &bytes, int status, size_t at_least = 1) {
        wait_until(
            [&] {
                return answers_in(origin_.access_log(), object_url_path(bytes), status).size() >=
                       at_least;
            },
            2000);
        return answers_in(origin_.access_log(), object_url_path(bytes), status);
    }

    std::string runtime_dir_, scratch_;
    origin_test::test_certificates certificates_;
    origin_test::nginx_origin origin_;
    origin_test::hostile_origin hostile_;
    std::string origin_url_;  // of the origin started last
    test_support::server_process server_;
    std::deque<child> clients_;
};

}  // namespace https_source_test

#endif
