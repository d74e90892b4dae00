// The HTTPS source against origins that drip, stall, answer 404 or lie per
// path (hostile_origin.h), and bundles downloading at once from nginx: every
// transfer ends within its bounds with a warning that names the bundle and
// version, every failure is the bundle's last error until the version is
// staged, a fault on one of many objects fetched at once leaves the others
// whole, an origin never gets more connections at once than the transfers
// under way, a slow bundle holds no other bundle's offer, and bundles that
// share an object share its download.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chunk_list.h"
#include "https_source_fixture.h"

namespace {

using namespace https_source_test;
using origin_test::path_fault;

// The bounds of time in these tests: short, so that they stay fast, and
// apart, so that a loaded machine does not end a transfer by another one.
const std::vector<std::string> short_bounds = {"--low-speed-time", "2", "--document-timeout",
                                               "10"};

class OriginFaults : public HttpsSource {
protected:
    // The status of `bundle` as `asset-bundle status --json` prints it.
    nlohmann::json status_of(const std::string &bundle) {
        child probe = e2e::spawn({ASSET_BUNDLE_TOOL_PATH, "status", bundle, "--json"},
                                 path("status.err"), true);
        std::string answer;
        bool answered = wait_line(probe, "{", &answer);
        e2e::wait_exit(probe);
        if (!answered) return nlohmann::json::object();
        nlohmann::json reply = nlohmann::json::parse(answer, nullptr, false);
        if (!reply.contains("bundles") || reply["bundles"].empty()) return nlohmann::json::object();
        return reply["bundles"][0];
    }

    // Waits until the check of demo has ended with a last error that holds
    // `text`; the last error then.
    std::string wait_last_error(const std::string &text) {
        std::string last;
        wait_until([&] {
            nlohmann::json s = status_of("demo");
            last = s.value("last_error", nlohmann::json()).is_string()
                       ? s["last_error"].get<std::string>()
                       : std::string();
            return s.value("state", "") == "idle" && last.find(text) != std::string::npos;
        });
        return last;
    }

    std::string list_path(const std::string &version) {
        ar::repository_metadata metadata;
        std::string why;
        EXPECT_TRUE(ar::parse_metadata(read_text(path(repo_) + "/metadata.json"), &metadata, &why));
        for (const ar::published_version &v : ar::find_bundle(metadata, "demo")->versions)
            if (v.content_version == version) return "/objects/" + v.file_list.sha256;
        return std::string();
    }

    // The chunk list of data/big in 1.0 of the chunked repository.
    ar::object_ref chunk_list_of_big() {
        std::string bytes = read_text(path("chunked") + list_path("1.0"));
        ar::file_list list;
        ar::repository_metadata metadata;
        std::string why;
        EXPECT_TRUE(ar::parse_metadata(read_text(path("chunked/metadata.json")), &metadata, &why));
        const ar::published_version &v = ar::find_bundle(metadata, "demo")->versions.at(0);
        EXPECT_TRUE(ar::check_file_list(bytes, v.file_list, "demo", "1.0", {}, &list, &why)) << why;
        return list.chunk_lists.at("data/big");
    }

    // Publishes demo and other 1.0 with their files, serves them from nginx
    // with `slowed` at `rate`, registers both and asks for a check.
    child &check_two_bundles(const std::map<std::string, std::string> &demo_files,
                             const std::map<std::string, std::string> &other_files,
                             const std::string &slowed, const std::string &rate) {
        add_version("1.0", demo_files);
        add_bundle_version("other", "1.0", other_files);
        publish();
        start_origin("location = " + object_url_path(slowed) + " { limit_rate " + rate + "; }");
        start_server();
        child &app = start_app();
        EXPECT_EQ(ask(app, "register other 1 - 1", "register"), "register 0");
        ask(app, "check", "check");
        return app;
    }

    // Publishes demo 1.0 of `count` files of 20 KB, each other bytes: the files.
    std::map<std::string, std::string> publish_small_files(unsigned count, unsigned seed) {
        std::map<std::string, std::string> files;
        for (unsigned i = 0; i < count; ++i)
            files["data/f" + std::to_string(i)] = pattern_bytes(20 * 1000, seed + i);
        add_version("1.0", files);
        publish();
        return files;
    }

    // Starts the server with the short bounds and `extra`, and an
    // application that asks for a check.
    child &check_with(const std::vector<std::string> &extra) {
        std::vector<std::string> settings = short_bounds;
        settings.insert(settings.end(), extra.begin(), extra.end());
        start_server(settings);
        child &app = start_app();
        ask(app, "check", "check");
        return app;
    }

    std::string repo_ = "repo";  // the repository the origin serves
};

// The content of every row: one object of 200 KB, cut into a few chunks in
// the chunked repository, and a small file.
const std::string big = pattern_bytes(200 * 1000, 31);

// One fault of the origin on one path per row, on a fresh device: the
// check ends within its bounds (well before the wait runs out) with a
// warning, naming the bundle and version where the file is the version's,
// that is also the bundle's last error; the next check, the origin mended,
// stages the version (resuming a kept part) and clears the last error.
TEST_F(OriginFaults, each_fault_of_the_origin_ends_the_check_with_a_warning_and_the_last_error) {
    add_version("1.0", {{"data/big", big}, {"data/a", "one"}});
    publish();
    {
        ab_publish::signing_options options = signing("publisher", time(nullptr), path("chunked"));
        options.format = ar::FORMAT_CHUNKED;
        ab_publish::publish_report report;
        std::string why;
        ASSERT_TRUE(ab_publish::publish(options, path("source"), &report, &why)) << why;
    }
    const std::string sig = read_text(repo() + "/metadata.json.sig");
    const std::string padding(60 * 1024, ' ');
    const auto dripped = [](path_fault f, size_t bytes, unsigned ms) {
        f.step_bytes = bytes;
        f.step_ms = ms;
        return f;
    };
    repo_ = "repo";
    const std::string list = list_path("1.0");
    const std::string list_bytes = read_text(repo() + list);
    std::string other_list = list_bytes;
    other_list[other_list.size() / 2] ^= 1;
    repo_ = "chunked";
    const std::string chunked_list = list_path("1.0");
    const ar::object_ref chunks_ref = chunk_list_of_big();
    const std::string chunks_path = "/objects/" + chunks_ref.sha256;
    const std::string chunks_bytes = read_text(path("chunked") + chunks_path);
    ar::chunk_list chunks;
    std::string why;
    ASSERT_TRUE(ar::check_chunk_list(chunks_bytes, chunks_ref, big.size(), &chunks, &why)) << why;
    const std::string first_chunk = "/chunks/" + chunks.chunks.at(0).sha256;
    std::string other_chunks = chunks_bytes;
    other_chunks[other_chunks.size() / 2] ^= 1;
    const std::string object = object_url_path(big);
    const std::string version = "bundle \"demo\": \"1.0\"";

    struct row {
        const char *name;
        const char *repository;  // "repo" (whole objects) or "chunked"
        std::string path;
        path_fault fault;
        std::string logged;        // the warning (and last error) holds this
        bool names_version;        // the file is the version's, not every bundle's
        std::vector<std::string> extra;  // more settings of the server
    };
    const std::vector<row> table = {
        {"a signature dripped below the minimum rate", "repo", "/metadata.json.sig",
         dripped(origin_test::serve_instead(sig + padding), 100, 250),
         "metadata.json.sig: Operation too slow", false, {}},
        {"a signature dripped past the deadline of a document", "repo", "/metadata.json.sig",
         dripped(origin_test::serve_instead(sig + padding), 1000, 200),
         "metadata.json.sig: not done within 3 s; tried again at the next check", false,
         {"--document-timeout", "3"}},
        {"a file list dripped below the minimum rate", "repo", list,
         origin_test::drip(10, 250), "file list: Operation too slow", true, {}},
        {"an object dripped below the minimum rate", "repo", object, origin_test::drip(100, 250),
         "object " + ar::sha256_hex(big).substr(0, 16) + ": Operation too slow", true, {}},
        {"a chunk dripped below the minimum rate", "chunked", first_chunk,
         origin_test::drip(100, 250),
         "chunk " + chunks.chunks.at(0).sha256 + ": \"Operation too slow", true, {}},
        {"an object stalled until the check's deadline", "repo", object,
         origin_test::stall_after(1000),
         "the check's deadline passed; tried again at the next check", true,
         {"--check-timeout", "4"}},
        {"a file list answered 404", "repo", list, origin_test::answer_status(404),
         "could not be had: the origin answered 404", true, {}},
        {"a chunk list answered 404", "chunked", chunks_path, origin_test::answer_status(404),
         "the chunk list of \"data/big\": \"the origin answered 404\"", true, {}},
        {"a file list larger than announced", "repo", list,
         origin_test::serve_instead(list_bytes + " "), "could not be had: larger than the bound",
         true, {}},
        {"a chunk list larger than announced", "chunked", chunks_path,
         origin_test::serve_instead(chunks_bytes + " "), "larger than the bound", true, {}},
        {"a file list with other bytes", "repo", list, origin_test::serve_instead(other_list),
         "the file list is refused", true, {}},
        {"a chunk list with other bytes", "chunked", chunks_path,
         origin_test::serve_instead(other_chunks), "refused: ", true, {}},
    };
    for (const row &r : table) {
        SCOPED_TRACE(r.name);
        test_support::remove_tree(path("state"));
        test_support::remove_tree("/var/asset_bundle");
        unlink(server_log().c_str());
        repo_ = r.repository;
        start_hostile_origin(path(r.repository));
        hostile_.set_fault(r.path, r.fault);
        std::vector<std::string> settings = short_bounds;
        settings.insert(settings.end(), r.extra.begin(), r.extra.end());
        start_server(settings);
        child &app = start_app();
        int64_t asked = e2e::now_ms();
        ask(app, "check", "check");
        ASSERT_TRUE(wait_log(r.logged, 1, 12000)) << "the check did not end within its bounds";
        std::fprintf(stderr, "%s: ended after %lld ms\n", r.name,
                     static_cast<long long>(e2e::now_ms() - asked));
        std::string line = log_line_with(r.logged);
        EXPECT_NE(line.find("warning: "), std::string::npos) << line;
        if (r.names_version) {
            EXPECT_NE(line.find(version), std::string::npos) << line;
        }
        EXPECT_NE(wait_last_error(r.logged).find(r.logged), std::string::npos);
        EXPECT_FALSE(exists(asset_dir + "/versions/1.0"));
        bool object_row = r.path == object;
        if (object_row) {
            EXPECT_GT(file_size(part_path(big)), 0u) << "the part was not kept";
        }

        hostile_.clear_faults();
        ASSERT_TRUE(check_until_active(app, "1.0"));
        EXPECT_EQ(read_text(asset_dir + "/active/data/big"), big);
        EXPECT_TRUE(status_of("demo")["last_error"].is_null()) << status_of("demo");
        if (object_row) {
            uint64_t resumed_from = 0;
            for (const origin_test::origin_request &q : hostile_.requests())
                if (q.path == object) resumed_from = std::max(resumed_from, q.range_from);
            EXPECT_GT(resumed_from, 0u) << "the next check did not resume the part";
        }
        stop_everything();
    }
}

// A version of many small objects, fetched several at once, with one
// fault on the object in the middle of the fetch order: the others are
// fetched meanwhile and kept, the check ends with a warning naming that
// object (the bundle's last error), nothing is staged, and the next
// check, the origin mended, fetches only that object and stages the
// version.
TEST_F(OriginFaults, a_fault_on_one_of_many_objects_fetched_at_once_ends_the_check_cleanly) {
    const std::map<std::string, std::string> files = publish_small_files(24, 40);
    std::vector<std::string> order;  // the objects, in the order they are asked for
    for (const auto &[name, bytes] : files) order.push_back(ar::sha256_hex(bytes));
    std::sort(order.begin(), order.end());
    const std::string faulted = order[order.size() / 2];
    const std::string object = "/objects/" + faulted;
    const std::string named = "object " + faulted.substr(0, 16) + ": ";
    struct row {
        const char *name;
        path_fault fault;    // of the tests' origin (one answer per connection)
        bool http2;          // nginx instead, every object a stream of one connection: a 404
        std::string logged;  // the warning (and last error) holds this
        bool tried_again;    // tried again until no attempt is left, or refused at once
    };
    const std::vector<row> table = {
        {"answered 404", origin_test::answer_status(404), false,
         named + "the origin answered 404", false},
        {"answered 404 on a stream of a shared HTTP/2 connection", {}, true,
         named + "the origin answered 404", false},
        {"stalled", origin_test::stall_after(1000), false, named + "stalled: no byte for 1 s",
         true},
        {"the connection closed mid-object", origin_test::cut_after(5000), false,
         named + "transfer closed with ", true},
    };
    // The requests for `path` answered with `status` by the row's origin.
    const auto answered = [&](const row &r, const std::string &path, int status) {
        size_t n = 0;
        if (r.http2) {
            for (const origin_test::access_entry &e : origin_.requests())
                n += e.path == path && e.status == status;
        } else {
            for (const origin_test::origin_request &q : hostile_.requests())
                n += q.path == path && q.status == status;
        }
        return n;
    };
    for (const row &r : table) {
        SCOPED_TRACE(r.name);
        test_support::remove_tree(path("state"));
        test_support::remove_tree(path("nginx"));
        test_support::remove_tree("/var/asset_bundle");
        unlink(server_log().c_str());
        const std::string not_found = "location = " + object + " { return 404; }";
        if (r.http2) {
            std::string why;
            ASSERT_TRUE(origin_.start({repo(), path("nginx"), certificates_, not_found, true}, &why))
                << why;
            origin_url_ = origin_.base_url();
        } else {
            start_hostile_origin();
            hostile_.set_fault(object, r.fault);
        }
        child &app = check_with({"--download-attempts", "2"});
        // The warning that ends the check: after the attempts, or at once.
        const std::string end = r.tried_again ? "; no attempt left" : r.logged;
        ASSERT_TRUE(wait_log(end, 1, 12000)) << "the check did not end within its bounds";
        std::string line = log_line_with(end);
        EXPECT_NE(line.find("warning: bundle \"demo\": \"1.0\": " + r.logged), std::string::npos)
            << line;
        EXPECT_NE(wait_last_error(end).find(r.logged), std::string::npos);
        EXPECT_EQ(e2e::list_tree(asset_dir + "/versions"), std::vector<std::string>{});
        for (const std::string &sha256 : order) {
            if (sha256 == faulted) continue;
            EXPECT_TRUE(exists(path("state/downloads/objects/" + sha256))) << sha256;
        }

        if (r.http2) {
            // The failed stream cost no connection of its own.
            wait_until([&] { return answered(r, object, 404) >= 1; });
            EXPECT_EQ(origin_test::count_connections(origin_.requests()).connections, 1u)
                << origin_.access_log();
            std::string why;
            ASSERT_TRUE(origin_.restart("", &why)) << why;
        } else {
            hostile_.clear_faults();
        }
        ASSERT_TRUE(check_until_active(app, "1.0"));
        for (const auto &[name, bytes] : files)
            EXPECT_EQ(read_text(asset_dir + "/active/" + name), bytes) << name;
        for (const std::string &sha256 : order) {
            if (sha256 == faulted) continue;
            // nginx logs an answer once its last byte went out.
            wait_until([&] { return answered(r, "/objects/" + sha256, 200) >= 1; });
            EXPECT_EQ(answered(r, "/objects/" + sha256, 200), 1u) << sha256;
        }
        stop_everything();
    }
}

// An origin that holds every connection open without sending (each object
// stalls) and closes each after one answer gets no more connections at
// once than the transfers a bundle runs at once, however many objects the
// version has and however often they are tried again.
TEST_F(OriginFaults, an_origin_that_stalls_every_object_gets_a_bounded_number_of_connections) {
    const std::map<std::string, std::string> files = publish_small_files(20, 80);
    start_hostile_origin();
    for (const auto &[name, bytes] : files)
        hostile_.set_fault(object_url_path(bytes), origin_test::stall_after(100));
    check_with({"--parallel-downloads", "1", "--download-attempts", "2"});
    ASSERT_TRUE(wait_log("; no attempt left", 1, 30000));
    size_t asked = 0;
    for (const auto &[name, bytes] : files) asked += hostile_.requests_for(object_url_path(bytes));
    EXPECT_GE(asked, files.size());
    // Several at once, never more than eight.
    EXPECT_GT(hostile_.most_connections_at_once(), 1u);
    EXPECT_LE(hostile_.most_connections_at_once(), 8u);
    EXPECT_EQ(e2e::list_tree(asset_dir + "/versions"), std::vector<std::string>{});
}

// A failed attempt that a later one in the same check mends leaves no last
// error once the version is staged.
TEST_F(OriginFaults, a_failure_mended_in_the_same_check_is_no_last_error_once_staged) {
    add_version("1.0", {{"data/big", big}});
    publish();
    start_hostile_origin();
    path_fault unavailable = origin_test::answer_status(503);
    unavailable.times = 1;
    hostile_.set_fault(object_url_path(big), unavailable);
    start_server(short_bounds);
    child &app = start_app();
    ASSERT_TRUE(check_until_active(app, "1.0"));
    EXPECT_EQ(log_count("the origin answered 503; attempt 1 of 30 failed, next one soon"), 1u);
    EXPECT_TRUE(status_of("demo")["last_error"].is_null()) << status_of("demo");
}

// A TLS failure names libcurl's own reason, not only its class.
TEST_F(OriginFaults, a_tls_failure_logs_the_reason) {
    add_version("1.0", {{"data/a", "one"}});
    publish();
    origin_test::test_certificates stranger;
    std::string why;
    ASSERT_TRUE(origin_test::make_test_certificates(scratch_, "stranger", &stranger, &why)) << why;
    start_hostile_origin(repo(), &stranger);
    start_server({"--download-attempts", "1"});
    child &app = start_app();
    ask(app, "check", "check");
    const std::string reason = "SSL certificate problem: unable to get local issuer certificate";
    ASSERT_TRUE(wait_log("metadata.json.sig: " + reason));
    EXPECT_NE(wait_last_error(reason).find(reason), std::string::npos);
}

// One bundle's large object comes slowly (nginx's limit_rate); an
// unrelated small bundle is offered while it still downloads.
TEST_F(OriginFaults, a_slow_bundle_holds_no_other_bundles_offer) {
    const std::string slow = pattern_bytes(4 << 20, 32);
    child &app = check_two_bundles({{"data/big", slow}},
                                   {{"data/small", pattern_bytes(1000, 33)}}, slow, "128k");
    std::string line;
    ASSERT_TRUE(wait_line(app, "new_content other", &line));
    EXPECT_LT(file_size(part_path(slow)), slow.size()) << "the slow download had ended";
    EXPECT_FALSE(exists(asset_dir + "/versions/1.0"));
    EXPECT_TRUE(wait_until([&] { return status_of("demo").value("state", "") == "downloading"; }));
}

// Two bundles hold the same files (the manifests too) and download them at
// once: each object travels once, the second bundle takes it from the
// area, and both versions are whole.
TEST_F(OriginFaults, bundles_downloading_one_object_at_once_fetch_it_once) {
    const std::string shared = pattern_bytes(2 << 20, 34);
    child &app = check_two_bundles({{"data/shared", shared}}, {{"data/shared", shared}}, shared,
                                   "4m");
    ASSERT_TRUE(wait_until([&] {
        return ask(app, "version demo 1", "version") == "version 0 1.0" &&
               ask(app, "version other 1", "version") == "version 0 1.0";
    }));
    for (const char *bundle : {"demo", "other"})
        EXPECT_EQ(read_text("/var/asset_bundle/" + std::string(bundle) + "/active/data/shared"),
                  shared)
            << bundle;
    EXPECT_EQ(answers(shared, 200).size(), 1u) << origin_.access_log();
    EXPECT_EQ(download_area_left("objects"), std::vector<std::string>{});
}

}  // namespace
