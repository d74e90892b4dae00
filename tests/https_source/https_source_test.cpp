// The server's HTTPS source against a real origin (https_source_fixture.h).
// Faults come from the origin (cuts, stalls, wrong answers) and from the
// repository's files (corrupted, re-signed, rolled back).
#include "https_source_fixture.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using namespace https_source_test;

// Ten files of 64 KiB; version 2.0 changes one of them.
std::map<std::string, std::string> ten_files(unsigned changed_seed = 0) {
    std::map<std::string, std::string> files;
    for (unsigned i = 0; i < 10; ++i)
        files["data/f" + std::to_string(i)] =
            pattern_bytes(64 * 1024, i == 0 && changed_seed ? changed_seed : i + 1);
    return files;
}

TEST_F(HttpsSource, a_published_version_is_downloaded_verified_offered_and_activated) {
    add_version("1.0", ten_files());
    publish();
    // A part of an object that no published version wants (any more).
    test_support::write_file(path("state/downloads/objects/" + std::string(64, 'a') + ".part"),
                             "stale");
    start_origin();
    start_server();
    child &app = start_app();
    ask(app, "check", "check");
    std::string line;
    ASSERT_TRUE(wait_line(app, "new_content", &line, 20000));
    EXPECT_EQ(line, "new_content demo " + asset_dir + "/versions/1.0 - 1 1.0");
    ASSERT_TRUE(
        wait_until([&] { return ask(app, "version demo 1", "version") == "version 0 1.0"; }));
    for (const auto &[name, bytes] : ten_files())
        EXPECT_EQ(read_text(asset_dir + "/active/" + name), bytes) << name;
    EXPECT_EQ(read_text(asset_dir + "/asset_bundle.mf"),
              read_text(path("source/demo/1.0/asset_bundle.mf")));
    // Nothing of the download stays behind once the version is staged, and
    // what nobody wants goes (at the end of the check, which may come after
    // the activation).
    ASSERT_TRUE(wait_log("the check of the origin is done"));
    EXPECT_EQ(e2e::list_tree(path("state/downloads/objects")), std::vector<std::string>{});
    EXPECT_EQ(e2e::list_tree(path("state/downloads/trees")), std::vector<std::string>{});
    EXPECT_EQ(log_count("metadata version 1 accepted"), 1u);

    // 2.0 shares nine of its ten files with the installed 1.0: only the
    // changed file and the new file list travel.
    add_version("2.0", ten_files(99));
    publish();
    uint64_t before = origin_.bytes_sent("/objects/");
    ASSERT_TRUE(check_until_active(app, "2.0"));
    std::string list_bytes;
    ar::repository_metadata metadata;
    std::string why;
    ASSERT_TRUE(ar::parse_metadata(read_text(repo() + "/metadata.json"), &metadata, &why)) << why;
    const ar::published_bundle *bundle = ar::find_bundle(metadata, "demo");
    ASSERT_NE(bundle, nullptr);
    uint64_t list_size = 0;
    for (const ar::published_version &v : bundle->versions)
        if (v.content_version == "2.0") list_size = v.file_list.size;
    // The manifest names the version, so it changed too.
    uint64_t changed = 64 * 1024 + file_size(path("source/demo/2.0/asset_bundle.mf"));
    // nginx writes its access log line after the last byte went out.
    wait_until([&] { return origin_.bytes_sent("/objects/") - before >= changed + list_size; });
    EXPECT_EQ(origin_.bytes_sent("/objects/") - before, changed + list_size);
    for (const auto &[name, bytes] : ten_files(99))
        EXPECT_EQ(read_text(asset_dir + "/active/" + name), bytes) << name;
    // The nine unchanged files are 1.0's own, linked: nothing was copied.
    EXPECT_EQ(log_count(std::to_string(changed) + " byte(s) downloaded, 0 copied on the device"),
              1u);
    EXPECT_EQ(log_count("9 file(s) of 589824 byte(s) linked from versions on the device"), 1u);
}

// Every transfer of a check goes over a few connections kept open, however
// many objects or chunks it fetches and whichever bundle asks (nginx's log
// numbers each request's connection): at most the transfers of one bundle
// at once (eight) over HTTP/1.1; one connection carrying every request as
// streams where the origin offers HTTP/2, for bundles downloading at once
// too. Each file of the repository travels once.
TEST_F(HttpsSource, a_check_fetches_everything_over_a_few_kept_connections) {
    struct row {
        const char *name;
        uint32_t format;
        bool http2;
        unsigned bundles;
        size_t most_connections;
    };
    const std::vector<row> table = {
        {"whole objects over HTTP/1.1", ar::FORMAT_FILE_LIST, false, 1, 8},
        {"whole objects over HTTP/2", ar::FORMAT_FILE_LIST, true, 1, 1},
        {"chunks over HTTP/1.1", ar::FORMAT_CHUNKED, false, 1, 8},
        {"chunks over HTTP/2", ar::FORMAT_CHUNKED, true, 1, 1},
        {"three bundles at once over HTTP/2", ar::FORMAT_FILE_LIST, true, 3, 1},
    };
    for (const row &r : table) {
        SCOPED_TRACE(r.name);
        for (const std::string &dir : {path("source"), repo(), path("state"), path("nginx")})
            test_support::remove_tree(dir);
        test_support::remove_tree("/var/asset_bundle");
        std::vector<std::string> bundles = {"demo", "maps", "voice"};
        bundles.resize(r.bundles);
        for (unsigned b = 0; b < r.bundles; ++b) {
            // Whole objects: 40 small files; chunked: four files of some 30 chunks in all.
            std::map<std::string, std::string> files;
            bool chunked = r.format == ar::FORMAT_CHUNKED;
            for (unsigned i = 0; i < (chunked ? 4u : 40u); ++i)
                files["data/f" + std::to_string(i)] =
                    pattern_bytes(chunked ? 400 * 1000 : 20 * 1000, 100 * b + i + 1);
            add_bundle_version(bundles[b], "1.0", files);
        }
        publish_as(r.format);
        // The two metadata files, and every object and chunk.
        size_t repository_files = 2;
        for (const std::string &name : e2e::list_tree(repo()))
            repository_files += name.rfind("objects/", 0) == 0 || name.rfind("chunks/", 0) == 0;
        std::string why;
        ASSERT_TRUE(origin_.start({repo(), path("nginx"), certificates_, "", r.http2}, &why)) << why;
        origin_url_ = origin_.base_url();
        start_server();
        child &app = start_app();
        for (size_t b = 1; b < bundles.size(); ++b)
            EXPECT_EQ(ask(app, "register " + bundles[b] + " 1 - 1", "register"), "register 0");
        ask(app, "check", "check");
        for (const std::string &bundle : bundles)
            ASSERT_TRUE(wait_until(
                [&] { return ask(app, "version " + bundle + " 1", "version") == "version 0 1.0"; }))
                << bundle;
        // nginx logs a request once its last byte went out.
        wait_until([&] { return origin_.requests().size() >= repository_files; });
        const std::vector<origin_test::access_entry> requests = origin_.requests();
        EXPECT_EQ(requests.size(), repository_files) << origin_.access_log();
        const origin_test::connection_count count = origin_test::count_connections(requests);
        EXPECT_LE(count.connections, r.most_connections) << origin_.access_log();
        for (const origin_test::access_entry &e : requests)
            EXPECT_EQ(e.protocol, r.http2 ? "HTTP/2.0" : "HTTP/1.1") << e.path;
        std::fprintf(stderr, "%s: %zu requests over %zu connection(s), %zu full TLS handshake(s)\n",
                     r.name, requests.size(), count.connections, count.full_handshakes);
        stop_everything();
    }
}

TEST_F(HttpsSource, an_origin_unreachable_at_start_is_tried_again) {
    add_version("1.0", {{"data/a", "one"}});
    publish();
    start_origin();
    origin_.stop();
    start_server();
    child &app = start_app();
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("metadata.json.sig: "));
    restart_origin("");
    ASSERT_TRUE(
        wait_until([&] { return ask(app, "version demo 1", "version") == "version 0 1.0"; }));
}

// At start only what needs no network is checked, and a fault there stops
// the server.
TEST_F(HttpsSource, start_refuses_unusable_keys_and_unreadable_files) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
        {{"--trusted-keys", path("no-such-dir")}, "the trusted keys"},
        {{"--trusted-keys", path("nginx")}, "the trusted keys"},
        {{"--ca-file", path("no-such.pem")}, "cannot read the CA file"},
        {{"--client-cert", certificates_.server_cert}, "needs its key"},
        {{"--state-dir", path("linked-state")}, "cannot use the download area"},
    };
    test_support::write_file(path("nginx/not-a-key.txt"), "");
    // A link in the download area, to a directory the server must not touch.
    ASSERT_EQ(system(("mkdir -p " + path("linked-state/downloads") + " " + path("elsewhere") +
                      " && chmod 0755 " + path("elsewhere"))
                         .c_str()),
              0);
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("linked-state/downloads/objects").c_str()), 0);
    for (const auto &[args, logged] : table) {
        SCOPED_TRACE(logged);
        std::vector<std::string> argv = {ASSET_BUNDLE_SERVER_PATH,
                                         "--config",
                                         "/dev/null",
                                         "--source",
                                         "https://127.0.0.1:1/",
                                         "--trusted-keys",
                                         path("keys"),
                                         "--state-dir",
                                         path("state")};
        argv.insert(argv.end(), args.begin(), args.end());
        child server = e2e::spawn(argv, server_log(), false);
        int status = e2e::wait_exit(server);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_GE(log_count(logged), 1u);
    }
    EXPECT_FALSE(exists(runtime_dir_ + "/asset_bundle_api_server"));
    struct stat st {};
    ASSERT_EQ(stat(path("elsewhere").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(HttpsSource, nothing_is_fetched_for_registrations_that_have_a_newer_version) {
    add_version("1.0", {{"data/a", "one"}});
    publish();
    start_origin();
    start_server();
    child &app = start_app("2.0");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("metadata version 1 accepted"));
    // A second check comes after the first one's job.
    ask(app, "check", "check");
    ASSERT_TRUE(settled(app));
    EXPECT_EQ(log_count("check and download: 1 registration(s)"), 2u);
    EXPECT_FALSE(wait_line(app, "new_content", nullptr, 0));
    EXPECT_EQ(origin_.bytes_sent("/objects/"), 0u);
    EXPECT_FALSE(exists(asset_dir + "/versions"));
}

TEST_F(HttpsSource, a_declined_version_is_neither_offered_nor_fetched_again) {
    add_version("1.0", {{"data/a", pattern_bytes(10000, 16)}});
    publish();
    start_origin();
    start_server();
    std::string log = path("decliner.log");
    clients_.push_back(e2e::spawn({ASSET_BUNDLE_E2E_CLIENT_PATH}, log, true));
    child &app = clients_.back();
    ASSERT_TRUE(wait_line(app, "ready", nullptr));
    ASSERT_EQ(ask(app, "register demo 1 - 0", "register"), "register 0");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));
    ASSERT_TRUE(wait_log("no process activated"));
    uint64_t fetched = origin_.bytes_sent("/objects/");
    ask(app, "check", "check");
    ASSERT_TRUE(settled(app));
    EXPECT_EQ(log_count("check and download: 1 registration(s)"), 2u);
    EXPECT_FALSE(wait_line(app, "new_content", nullptr, 0));
    EXPECT_EQ(origin_.bytes_sent("/objects/"), fetched);
    EXPECT_FALSE(exists(asset_dir + "/versions/1.0"));
}

TEST_F(HttpsSource, an_answer_for_a_version_the_origin_withdrew_changes_nothing) {
    add_version("1.0", {{"data/a", "one"}});
    add_version("1.1", {{"data/a", "one.one"}});
    publish();
    start_origin();
    start_server();
    std::string log = path("deferring.log");
    clients_.push_back(e2e::spawn({ASSET_BUNDLE_E2E_CLIENT_PATH}, log, true));
    child &app = clients_.back();
    ASSERT_TRUE(wait_line(app, "ready", nullptr));
    ASSERT_EQ(ask(app, "register demo 1 1.0 defer", "register"), "register 0");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));

    // The next metadata no longer lists 1.1.
    ar::repository_metadata metadata;
    std::string why;
    ASSERT_TRUE(ar::parse_metadata(read_text(repo() + "/metadata.json"), &metadata, &why));
    metadata.version += 1;
    for (ar::published_bundle &b : metadata.bundles)
        b.versions.erase(std::remove_if(b.versions.begin(), b.versions.end(),
                                        [](const ar::published_version &v) {
                                            return v.content_version == "1.1";
                                        }),
                         b.versions.end());
    sign_and_serve(metadata);
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("metadata version " + std::to_string(metadata.version) + " accepted"));
    ask(app, "complete demo 1.1 1", "complete");
    ASSERT_TRUE(wait_log("which is no longer offered"));
    EXPECT_FALSE(exists(asset_dir + "/active"));
}

// The copy of the last accepted metadata may be lost while the trust state
// stays (a crash between the two files): the same metadata, served again,
// says once more what the origin offers.
TEST_F(HttpsSource, metadata_served_again_unchanged_restores_what_the_origin_offers) {
    add_version("1.0", {{"data/a", "one"}});
    publish();
    start_origin();
    start_server();
    clients_.push_back(e2e::spawn({ASSET_BUNDLE_E2E_CLIENT_PATH}, path("deferring.log"), true));
    child &app = clients_.back();
    ASSERT_TRUE(wait_line(app, "ready", nullptr));
    ASSERT_EQ(ask(app, "register demo 1 - defer", "register"), "register 0");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));

    kill_server();
    ASSERT_EQ(unlink(path("state/downloads/metadata.json").c_str()), 0);
    start_server();
    ASSERT_TRUE(wait_log("pid " + std::to_string(app.pid) + " registers bundle", 2));
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));
    ask(app, "complete demo 1.0 1", "complete");
    EXPECT_TRUE(wait_until([&] { return e2e::link_target(asset_dir + "/active") == "versions/1.0"; }))
        << read_text(server_log());
    EXPECT_EQ(log_count("which is no longer offered"), 0u);
    EXPECT_TRUE(exists(path("state/downloads/metadata.json")));
}

// Redirects are followed to https:// only: never to plain http:// or to
// a local file, whatever the origin answers.
TEST_F(HttpsSource, a_redirect_is_followed_only_to_https) {
    add_version("1.0", {{"data/a", "one"}});
    publish();
    test_support::write_file(repo() + "/moved.sig", read_text(repo() + "/metadata.json.sig"));
    start_origin();
    const std::string host = "127.0.0.1:" + std::to_string(origin_.port());
    const auto redirect_to = [&](const std::string &target) {
        restart_origin("location = /metadata.json.sig { return 302 " + target + "; }");
    };
    start_server({"--download-attempts", "1"});
    child &app = start_app();
    const std::vector<std::string> refused = {"http://" + host + "/metadata.json.sig",
                                              "file:///etc/hostname"};
    for (size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(refused[i]);
        redirect_to(refused[i]);
        ask(app, "check", "check");
        // libcurl's own text of the refusal.
        ASSERT_TRUE(wait_log("not supported or disabled in libcurl; no attempt left", i + 1));
    }
    redirect_to("https://" + host + "/moved.sig");
    ASSERT_TRUE(check_until_active(app, "1.0"));
}

// An origin that asks for a client certificate signed by its CA.
TEST_F(HttpsSource, a_client_certificate_is_presented_when_the_origin_asks_for_one) {
    const std::string base = path("origin");
    const std::string make_client =
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + base +
        "-client.key -out " + base + "-client.csr -subj /CN=device 2>/dev/null && " +
        "openssl x509 -req -in " + base + "-client.csr -CA " + certificates_.ca_file + " -CAkey " +
        base + "-ca.key -CAcreateserial -days 2 -out " + base + "-client.crt 2>/dev/null";
    ASSERT_EQ(system(make_client.c_str()), 0);
    add_version("1.0", {{"data/a", "one"}});
    publish();
    start_origin("ssl_client_certificate " + certificates_.ca_file + "; ssl_verify_client on;");
    start_server({"--download-attempts", "1"});
    child &app = start_app();
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("the origin answered 400"));

    server_.stop();
    start_server({"--client-cert", base + "-client.crt", "--client-key", base + "-client.key"});
    ASSERT_TRUE(wait_log("pid " + std::to_string(app.pid) + " registers bundle", 2));
    ASSERT_TRUE(check_until_active(app, "1.0"));
}

TEST_F(HttpsSource, a_corrupted_object_is_never_staged_and_a_repaired_one_is) {
    add_version("1.0", ten_files());
    publish();
    std::string good = ten_files().at("data/f3");
    std::string bad = good;
    bad[1000] ^= 1;
    test_support::write_file(object_path(good), bad);
    start_origin();
    start_server({"--download-attempts", "2"});
    child &app = start_app();
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("; no attempt left"));
    EXPECT_GE(log_count("not the announced " + ar::sha256_hex(good)), 2u);
    EXPECT_FALSE(exists(asset_dir + "/versions/1.0"));
    ASSERT_TRUE(settled(app));
    EXPECT_FALSE(exists(part_path(good)));
    EXPECT_FALSE(wait_line(app, "new_content", nullptr, 0));

    test_support::write_file(object_path(good), good);
    ASSERT_TRUE(check_until_active(app, "1.0"));
    EXPECT_EQ(read_text(asset_dir + "/active/data/f3"), good);
}

// Objects left in the download area by an earlier check count only once
// their bytes are hashed again: one of the right size with other bytes is
// fetched anew, a sound one is used as it is.
TEST_F(HttpsSource, an_object_kept_in_the_download_area_is_hashed_again_before_it_is_used) {
    const std::string changed = pattern_bytes(50000, 20), sound = pattern_bytes(50000, 21);
    add_version("1.0", {{"data/changed", changed}, {"data/sound", sound}});
    publish();
    std::string planted = changed;
    planted[100] ^= 1;
    test_support::write_file(path("state/downloads/objects/" + ar::sha256_hex(changed)), planted);
    test_support::write_file(path("state/downloads/objects/" + ar::sha256_hex(sound)), sound);
    start_origin();
    start_server();
    child &app = start_app();
    ASSERT_TRUE(check_until_active(app, "1.0"));
    EXPECT_EQ(ar::sha256_hex(read_text(asset_dir + "/active/data/changed")),
              ar::sha256_hex(changed));
    EXPECT_EQ(ar::sha256_hex(read_text(asset_dir + "/active/data/sound")), ar::sha256_hex(sound));
    EXPECT_EQ(answers(changed, 200).size(), 1u) << origin_.access_log();
    EXPECT_EQ(answers(sound, 200, 0).size(), 0u) << origin_.access_log();
}

TEST_F(HttpsSource, a_file_list_giving_one_object_two_sizes_is_refused) {
    add_version("1.0", {{"data/a", "same"}, {"data/b", "same"}});
    publish();
    replace_file_list("1.0", [](ar::file_list &list) {
        for (ar::file_entry &e : list.entries)
            if (e.path == "data/b") e.size = 40;
    });
    start_origin();
    start_server();
    child &app = start_app();
    ask(app, "check", "check");
    ASSERT_TRUE(settled(app));
    EXPECT_GE(log_count("two sizes"), 1u);
    EXPECT_FALSE(exists(asset_dir + "/versions/1.0"));
    EXPECT_FALSE(wait_line(app, "new_content", nullptr, 0));
}

// A signed list can still hold a path no device may create; the refusal
// quotes it, so that it cannot forge a log line either.
TEST_F(HttpsSource, a_file_list_with_an_unsafe_path_is_refused_in_one_log_line) {
    add_version("1.0", {{"data/a", "one"}});
    publish();
    replace_file_list("1.0", [](ar::file_list &list) {
        for (ar::file_entry &e : list.entries)
            if (e.path == "data/a") e.path = "data/a\nforged: bundle \"demo\" staged";
    });
    start_origin();
    start_server();
    child &app = start_app();
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("the file list is refused"));
    EXPECT_EQ(log_count("control byte"), 1u);
    EXPECT_EQ(log_count("\nforged"), 0u);
    EXPECT_FALSE(exists(asset_dir + "/versions"));
}

// Metadata that must be refused, each served in turn to one device that
// trusts the key "publisher"; nothing is ever downloaded past the metadata.
TEST_F(HttpsSource, untrusted_metadata_is_refused_before_any_download) {
    add_version("1.0", {{"data/a", "a"}});
    std::string why;
    ASSERT_TRUE(ab_publish::make_key_pair(path("stranger"), &why)) << why;
    const int64_t now = time(nullptr);
    struct refusal {
        const char *name;
        std::function<void()> make;  // writes the repository at repo()
        const char *logged;
    };
    const std::vector<refusal> table = {
        {"a bad signature",
         [&] {
             publish();
             std::string sig = read_text(repo() + "/metadata.json.sig");
             size_t at = sig.find("\"sig\": \"") + 8;
             sig[at] = sig[at] == '0' ? '1' : '0';
             test_support::write_file(repo() + "/metadata.json.sig", sig);
         },
         "bad signature"},
        {"an unknown key", [&] { publish("stranger"); }, "not signed by a trusted key"},
        {"an expired file", [&] { publish("publisher", now - 31 * 86400); }, "expired at"},
        {"an expiry too far ahead",
         [&] {
             publish();
             ar::repository_metadata metadata;
             std::string why;
             ASSERT_TRUE(ar::parse_metadata(read_text(repo() + "/metadata.json"), &metadata, &why));
             metadata.expires = now + 500 * 86400;
             sign_and_serve(metadata);
         },
         "more than 400 days after now"},
        {"a file over the size bound",
         [&] {
             publish();
             std::string metadata = read_text(repo() + "/metadata.json");
             test_support::write_file(repo() + "/metadata.json", metadata + std::string(4096, ' '));
         },
         "larger than the bound"},
        // Checked before any signature: its texts are anybody's.
        {"a signature file that would forge a log line",
         [&] {
             publish();
             test_support::write_file(repo() + "/metadata.json.sig",
                                      "{\"signatures\": [], \"x\\nforged: metadata version 99 "
                                      "accepted\": 0}");
         },
         "unknown field"},
    };
    start_origin();
    start_server({"--metadata-max-bytes", "4096"});
    child &app = start_app();
    size_t refused = 0;
    for (const refusal &r : table) {
        SCOPED_TRACE(r.name);
        test_support::remove_tree(repo());
        r.make();
        ask(app, "check", "check");
        ASSERT_TRUE(wait_log("metadata is refused", ++refused));
        EXPECT_GE(log_count(r.logged), 1u);
    }
    EXPECT_EQ(origin_.bytes_sent("/objects/"), 0u);
    EXPECT_FALSE(exists(asset_dir + "/versions"));
    EXPECT_FALSE(exists(path("state/downloads/trust")));
    EXPECT_EQ(log_count("\nforged"), 0u);
}

TEST_F(HttpsSource, older_metadata_and_a_second_face_of_a_version_are_refused) {
    publish_two_versions("repo-v1");
    ASSERT_EQ(system(("cp -a " + path("repo-v1") + " " + path("repo-other")).c_str()), 0);
    add_version("3.0", {{"data/a", "three"}});
    publish("publisher", time(nullptr), path("repo-other"));  // version 2 again, other content
    start_origin();
    start_server();
    child &app = start_app();
    ASSERT_TRUE(check_until_active(app, "2.0"));

    for (const char *served : {"repo-v1", "repo-other"}) {
        SCOPED_TRACE(served);
        serve_metadata_of(served);
        ask(app, "check", "check");
        ASSERT_TRUE(wait_log("metadata is refused", served == std::string("repo-v1") ? 1 : 2));
    }
    EXPECT_EQ(log_count("version 1 is older than 2, seen before"), 1u);
    EXPECT_EQ(log_count("version 2 seen before with other content"), 1u);
    EXPECT_EQ(e2e::link_target(asset_dir + "/active"), "versions/2.0");
    EXPECT_FALSE(exists(asset_dir + "/versions/3.0"));
}

// A trust state that is there but cannot be used is no fresh start: the
// origin could roll the device back to any older metadata it signed.
TEST_F(HttpsSource, a_trust_state_that_cannot_be_read_accepts_no_metadata) {
    publish_two_versions("repo-v1");
    start_origin();
    start_server();
    ASSERT_TRUE(check_until_active(start_app(), "2.0"));
    server_.stop();
    serve_metadata_of("repo-v1");
    const std::string trust = path("state/downloads/trust");
    const std::string kept = read_text(trust);
    const std::vector<std::pair<const char *, std::function<void()>>> table = {
        {"a link to the state",
         [&] {
             test_support::write_file(path("trust-elsewhere"), kept);
             ASSERT_EQ(symlink(path("trust-elsewhere").c_str(), trust.c_str()), 0);
         }},
        {"a directory", [&] { ASSERT_EQ(mkdir(trust.c_str(), 0700), 0); }},
        {"a cut file", [&] { test_support::write_file(trust, kept.substr(0, kept.size() / 2)); }},
    };
    for (const auto &[name, spoil] : table) {
        SCOPED_TRACE(name);
        test_support::remove_tree(trust);
        spoil();
        start_server();
        ask(start_app(), "check", "check");
        ASSERT_TRUE(wait_log("no metadata is accepted"));
        server_.stop();
        EXPECT_EQ(log_count("metadata version 1 accepted"), 0u);
        EXPECT_EQ(log_count("no metadata is accepted"), 1u);
        unlink(server_log().c_str());
    }
    EXPECT_EQ(e2e::link_target(asset_dir + "/active"), "versions/2.0");
}

TEST_F(HttpsSource, a_rotated_key_is_trusted_and_a_revoked_one_never_again) {
    std::string why;
    ASSERT_TRUE(ab_publish::make_key_pair(path("second"), &why)) << why;
    add_version("1.0", {{"data/a", "one"}});
    publish();
    uint64_t version = 0;
    ASSERT_TRUE(ab_publish::rotate(signing("publisher"), path("second.pub"), &version, &why))
        << why;
    start_origin();
    start_server();
    child &app = start_app();
    ASSERT_TRUE(check_until_active(app, "1.0"));

    // Signed by the second key alone, which the device learnt by rotation.
    add_version("2.0", {{"data/a", "two"}});
    publish("second");
    ASSERT_TRUE(check_until_active(app, "2.0"));

    // Whoever still holds the second key goes on from the repository as it
    // was before the root key revoked it, with higher versions.
    ASSERT_EQ(system(("cp -a " + repo() + " " + path("repo-old-key")).c_str()), 0);
    ASSERT_TRUE(ab_publish::revoke(signing("publisher"), path("second.pub"), &version, &why))
        << why;
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("metadata version " + std::to_string(version) + " accepted"));
    add_version("3.0", {{"data/a", "three"}});
    publish("second", time(nullptr), path("repo-old-key"));
    add_version("3.1", {{"data/a", "three"}});
    publish("second", time(nullptr), path("repo-old-key"));
    serve_metadata_of("repo-old-key");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("metadata is refused"));
    EXPECT_EQ(log_count("signed only by a revoked key"), 1u);
    EXPECT_FALSE(exists(asset_dir + "/versions/3.1"));
    EXPECT_EQ(e2e::link_target(asset_dir + "/active"), "versions/2.0");
}

// The leak of an online key, walked through as an operator and a thief
// would. The device's key directory holds two root keys; the operator names
// an online key with one and publishes with it. The thief, holding the
// online key, serves from the origin metadata at the largest version that
// names a key of its own and revokes both root keys. The operator's one
// recovery, signed by a root key, is what the device takes at its next
// check; afterwards nothing the thief signs is trusted, old metadata is
// refused, and so it stays across a restart.
TEST_F(HttpsSource, a_leaked_online_key_is_recovered_from_with_one_publish) {
    std::string why;
    for (const char *key : {"root2", "online", "thief", "online2"})
        ASSERT_TRUE(ab_publish::make_key_pair(path(key), &why)) << why;
    test_support::write_file(path("keys/root2.pub"), read_text(path("root2.pub")));
    const std::string operator_repo = path("operator");
    const auto upload = [&] {  // the operator copies its repository to the origin
        ASSERT_EQ(system(("cp -a " + operator_repo + "/. " + repo()).c_str()), 0);
    };
    uint64_t version = 0;
    ASSERT_TRUE(ab_publish::rotate(signing("publisher", time(nullptr), operator_repo),
                                   path("online.pub"), &version, &why))
        << why;
    ASSERT_EQ(system(("cp -a " + operator_repo + " " + path("rotation")).c_str()), 0);
    upload();
    start_origin();
    start_server();
    child &app = start_app();
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("metadata version 1 accepted, signed by root key"));
    add_version("1.0", {{"data/a", "one"}});
    publish("online", time(nullptr), operator_repo);
    upload();
    ASSERT_TRUE(check_until_active(app, "1.0"));

    // The thief's metadata, written to the origin: the operator's with
    // another version, expiry, keys and revocations.
    const auto serve_signed = [&](const std::string &key, uint64_t at, int64_t expires,
                                  const std::string &copy) {
        ar::repository_metadata metadata;
        std::string text, signature, hex, error;
        ASSERT_TRUE(ar::parse_metadata(read_text(operator_repo + "/metadata.json"), &metadata,
                                       &error));
        metadata.version = at;
        metadata.expires = expires;
        metadata.keys.push_back(key_hex("thief"));
        metadata.revoked = {key_hex("publisher"), key_hex("root2")};
        text = ar::metadata_to_json(metadata);
        ASSERT_TRUE(ar::sign_message(read_text(path(key + ".key")), text, &signature, &hex, &error));
        for (const std::string &dir : {repo(), path(copy)}) {
            test_support::write_file(dir + "/metadata.json", text);
            test_support::write_file(dir + "/metadata.json.sig",
                                     ar::signatures_to_json({{hex, signature}}));
        }
    };
    const uint64_t largest = ar::MAX_METADATA_VERSION;
    const int64_t now = time(nullptr);
    const std::string accepted_largest = "metadata version " + std::to_string(largest) + " accepted";
    serve_signed("online", largest, now + 3650 * 86400, "thief-far");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("more than 400 days after now"));
    serve_signed("online", largest - 1, now + 399 * 86400, "thief-online");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("metadata version " + std::to_string(largest - 1) + " accepted"));
    serve_signed("thief", largest, now + 399 * 86400, "thief-own");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log(accepted_largest));
    EXPECT_EQ(log_count("is ignored: online key"), 4u);  // two root keys, twice

    // Not knowing yet, the operator publishes 2.0: refused as older.
    add_version("2.0", {{"data/a", "two"}});
    publish("online", time(nullptr), operator_repo);
    upload();
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("version 3 is older than " + std::to_string(largest)));

    // The recovery: one version, signed by a root key, on the operator's
    // own repository.
    ASSERT_TRUE(ab_publish::recover(signing("publisher", time(nullptr), operator_repo),
                                    path("online.pub"), path("online2.pub"), &version, &why))
        << why;
    EXPECT_EQ(version, 4u);
    upload();
    ASSERT_TRUE(check_until_active(app, "2.0"));
    EXPECT_EQ(log_count("metadata version 4 accepted, signed by root key"), 1u);

    // Nothing signed by the leaked key or the thief's is trusted, and the
    // root's older metadata is no way back.
    const auto refused = [&](const std::string &copy, const std::string &reason) {
        size_t seen = log_count("metadata is refused"), before = log_count(reason);
        serve_metadata_of(copy);
        ask(app, "check", "check");
        ASSERT_TRUE(wait_log("metadata is refused", seen + 1));
        EXPECT_EQ(log_count(reason), before + 1) << copy;
    };
    refused("thief-own", "not signed by a trusted key");
    refused("thief-online", "signed only by a revoked key");
    refused("rotation", "version 1 is older than 4");
    kill_server();
    start_server();
    ASSERT_TRUE(wait_log("pid " + std::to_string(app.pid) + " registers bundle", 2));
    refused("thief-own", "not signed by a trusted key");
    refused("thief-online", "signed only by a revoked key");
    refused("rotation", "version 1 is older than 4");

    // The new online key carries on.
    add_version("3.0", {{"data/a", "three"}});
    publish("online2", time(nullptr), operator_repo);
    upload();
    ASSERT_TRUE(check_until_active(app, "3.0"));
    EXPECT_EQ(log_count("metadata version 5 accepted, signed by online key"), 1u);
    EXPECT_EQ(e2e::link_target(asset_dir + "/active"), "versions/3.0");
}

TEST_F(HttpsSource, other_clients_are_served_while_a_download_runs) {
    const std::string big = pattern_bytes(4 << 20, 13);
    child &app = start_slow_download(big, "2m", 1);
    child &other = start_app("1.0");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(other, "register other 1 - 0", "register"), "register 0");
    EXPECT_EQ(ask(other, "unregister other", "unregister"), "unregister");
    // The library keeps the entry until the server confirms the unregistration.
    EXPECT_TRUE(wait_until(
        [&] { return ask(other, "registered other", "registered") == "registered 0"; }, 5000));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(file_size(part_path(big)), big.size()) << "the download ended before the replies";
    EXPECT_LT(seconds, 1.0);
    ASSERT_TRUE(
        wait_until([&] { return ask(app, "version demo 1", "version") == "version 0 1.0"; }));
    // Progress went to the log during the two seconds, at most once a second
    // (the last line, at the end of the version, aside). The log's times are
    // cut to the millisecond, so a second apart may read as 999 ms.
    std::vector<int64_t> times = progress_times();
    ASSERT_GE(times.size(), 2u);
    for (size_t i = 1; i + 1 < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 999);
}

// The status of a real download, as `asset-bundle status --follow --json`
// prints it: every state of the road in order, progress at least once a
// second while bytes flow that never goes back and ends at the total that
// nginx sent; with the origin frozen, the bytes shown are those in the part.
TEST_F(HttpsSource, status_follows_a_download_from_the_check_to_the_activation) {
    const std::string big = pattern_bytes(6 << 20, 17);
    add_version("1.0", {{"data/big", big}});
    publish();
    start_origin("limit_rate 1m;");
    start_server({"--stall-timeout", "5"});
    clients_.push_back(e2e::spawn({ASSET_BUNDLE_TOOL_PATH, "status", "--follow", "--json"},
                                  path("follower.err"), true));
    child &follower = clients_.back();
    child &app = start_app();
    ASSERT_TRUE(e2e::send_line(app, "answer demo defer"));
    ask(app, "check", "check");
    struct seen {
        int64_t at_ms;
        std::string state;
        uint64_t done, total;
    };
    std::vector<seen> updates;
    int64_t frozen_from = -1, frozen_until = -1;
    uint64_t frozen_done = 0, frozen_part = 0;
    std::string line;
    while (updates.empty() || updates.back().state != "active") {
        ASSERT_TRUE(wait_line(follower, "{", &line, 20000)) << "no more status";
        nlohmann::json o = nlohmann::json::parse(line);
        if (o["type"] != "bundle" || o["bundle"] != "demo") continue;
        updates.push_back({e2e::now_ms(), o["state"], o["bytes_done"], o["bytes_total"]});
        if (o["state"] == "awaiting_answers" && o["answers_awaited"] == 1)
            ask(app, "complete demo 1.0 1", "complete");
        if (frozen_from < 0 && o["state"] == "downloading" && updates.back().done > (2u << 20)) {
            frozen_from = e2e::now_ms();
            origin_.freeze();
            // What was on its way arrives, and then the status shows what
            // the part holds.
            EXPECT_TRUE(wait_until([&] {
                child probe = e2e::spawn({ASSET_BUNDLE_TOOL_PATH, "status", "demo", "--json"},
                                         path("probe.err"), true);
                std::string answer;
                bool answered = wait_line(probe, "{", &answer);
                e2e::wait_exit(probe);
                if (!answered) return false;
                frozen_part = file_size(part_path(big));
                frozen_done = nlohmann::json::parse(answer)["bundles"][0]["bytes_done"];
                return std::max(frozen_done, frozen_part) - std::min(frozen_done, frozen_part) <=
                       big.size() / 100;
            }));
            origin_.thaw();
            frozen_until = e2e::now_ms();
        }
    }
    std::vector<std::string> states;
    for (const seen &u : updates)
        if ((states.empty() && u.state != "idle") || (!states.empty() && states.back() != u.state))
            states.push_back(u.state);
    EXPECT_EQ(states, (std::vector<std::string>{"checking", "downloading", "verifying",
                                                "awaiting_answers", "active"}));
    uint64_t sent = 0;
    ASSERT_TRUE(wait_until([&] {
        sent = origin_.bytes_sent("/objects/");
        return sent >= big.size();
    }));
    const uint64_t total = updates.back().total;
    EXPECT_GE(total, big.size());
    EXPECT_EQ(updates.back().done, total);
    EXPECT_LE(std::max(sent, total) - std::min(sent, total), sent / 100)
        << "nginx sent " << sent << " bytes, the status counted " << total;
    ASSERT_GT(frozen_from, 0);
    EXPECT_LE(std::max(frozen_done, frozen_part) - std::min(frozen_done, frozen_part), total / 100)
        << "the part held " << frozen_part << " bytes, the status said " << frozen_done;
    size_t downloading = 0;
    for (size_t i = 1; i < updates.size(); ++i) {
        if (updates[i].state != "downloading") continue;
        ++downloading;
        SCOPED_TRACE(i);
        EXPECT_GE(updates[i].done, updates[i - 1].done);
        bool across_the_freeze =
            updates[i - 1].at_ms <= frozen_until && updates[i].at_ms >= frozen_from;
        if (updates[i - 1].state == "downloading" && !across_the_freeze) {
            EXPECT_LE(updates[i].at_ms - updates[i - 1].at_ms, 1000);
        }
    }
    EXPECT_GE(downloading, 5u) << "a download of six seconds reported so rarely";
}

// A reload reads the trusted key directory again: a root key put into it
// is trusted from the check after the reload, not before.
TEST_F(HttpsSource, a_reload_reads_the_trusted_keys_again) {
    std::string why;
    ASSERT_TRUE(ab_publish::make_key_pair(path("second"), &why)) << why;
    add_version("1.0", {{"data/a", "one"}});
    publish("second");
    start_origin();
    start_server();
    child &app = start_app();
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("not signed by a trusted key"));
    ASSERT_TRUE(settled(app));
    test_support::write_file(path("keys/second.pub"), read_text(path("second.pub")));
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("not signed by a trusted key", 2)) << "the keys are read by a reload";
    ASSERT_TRUE(settled(app));
    ASSERT_TRUE(server_.reload()) << server_.why();
    EXPECT_EQ(log_count("2 trusted key(s) for the next check"), 1u);
    ASSERT_TRUE(check_until_active(app, "1.0"));
}

// A reload in the middle of a download: the check goes on to the end with
// the settings it began with (the new limit would refuse 1.0), and the
// next check takes the new ones.
TEST_F(HttpsSource, a_reload_during_a_download_applies_from_the_next_check) {
    const std::string big = pattern_bytes(2 << 20, 42);
    const std::string config = path("server.conf");
    test_support::write_file(config, "");
    ASSERT_EQ(chmod(config.c_str(), 0644), 0);
    child &app = start_slow_download(big, "2m", 256u << 10, {"--config", config});
    test_support::write_file(config, "content_max_bytes = 1000\n");
    ASSERT_TRUE(server_.reload()) << server_.why();
    ASSERT_EQ(log_count("reloaded the settings of"), 1u);
    EXPECT_LT(file_size(part_path(big)), big.size()) << "the download ended before the reload";
    ASSERT_TRUE(
        wait_until([&] { return ask(app, "version demo 1", "version") == "version 0 1.0"; }));
    EXPECT_EQ(read_text(asset_dir + "/active/data/big"), big);

    add_version("2.0", {{"data/big", big + "2"}});
    publish();
    ask(app, "check", "check");
    ASSERT_TRUE(settled(app));
    EXPECT_EQ(ask(app, "version demo 1", "version"), "version 0 1.0");
    EXPECT_EQ(log_count("\"2.0\": the file list is refused: \"more than 1000 bytes in all\""), 1u);
}

// A connection cut in the middle of an object: the next attempt asks for
// the rest only.
TEST_F(HttpsSource, a_cut_connection_resumes_with_a_range_request) {
    const std::string big = pattern_bytes(8 << 20, 7);
    child &app = start_slow_download(big, "4m", 1u << 20);
    origin_.kill_now();
    uint64_t kept = file_size(part_path(big));
    restart_origin("");
    ASSERT_TRUE(
        wait_until([&] { return ask(app, "version demo 1", "version") == "version 0 1.0"; }));
    EXPECT_EQ(read_text(asset_dir + "/active/data/big"), big);
    std::vector<uint64_t> resumed = answers(big, 206);
    ASSERT_EQ(resumed.size(), 1u) << origin_.access_log();
    EXPECT_LE(resumed[0], big.size() - kept);
    EXPECT_EQ(answers(big, 200, 0).size(), 0u);
    std::fprintf(stderr, "cut at %llu of %llu bytes; %llu fetched after it\n",
                 static_cast<unsigned long long>(kept), static_cast<unsigned long long>(big.size()),
                 static_cast<unsigned long long>(resumed[0]));
}

TEST_F(HttpsSource, a_server_killed_during_a_download_resumes_after_its_restart) {
    const std::string big = pattern_bytes(8 << 20, 8);
    child &app = start_slow_download(big, "4m", 1u << 20);
    kill_server();
    uint64_t kept = file_size(part_path(big));
    restart_origin("");  // the killed server's transfer ends; the log starts afresh from here
    auto restarted = std::chrono::steady_clock::now();
    start_server();
    // A restored process is told of new content once it has registered again.
    ASSERT_TRUE(wait_log("pid " + std::to_string(app.pid) + " registers bundle", 2));
    ASSERT_TRUE(check_until_active(app, "1.0"));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    EXPECT_EQ(read_text(asset_dir + "/active/data/big"), big);
    std::vector<uint64_t> resumed = answers(big, 206);
    ASSERT_EQ(resumed.size(), 1u) << origin_.access_log();
    EXPECT_LE(resumed[0], big.size() - kept);
    std::fprintf(stderr, "killed at %llu of %llu bytes; active %.2f s after the restart\n",
                 static_cast<unsigned long long>(kept), static_cast<unsigned long long>(big.size()),
                 seconds);
}

TEST_F(HttpsSource, a_server_stopped_during_a_download_exits_at_once_and_keeps_the_part) {
    const std::string big = pattern_bytes(8 << 20, 14);
    start_slow_download(big, "1m", 256u << 10);
    auto start = std::chrono::steady_clock::now();
    int status = server_.stop();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(seconds, 2.0);
    uint64_t kept = file_size(part_path(big));
    EXPECT_GE(kept, 256u << 10);
    EXPECT_LT(kept, big.size());
}

// A part left by an earlier run, and an origin that answers its Range
// request wrongly: each wrong answer discards the part, the object starts
// again from zero, and the version is staged whole.
TEST_F(HttpsSource, wrong_answers_to_a_range_request_restart_the_object_cleanly) {
    const std::string object = pattern_bytes(300 * 1000, 9);
    add_version("1.0", {{"data/obj", object}});
    publish();
    const std::string location = "location = " + object_url_path(object) + " { ";
    struct origin_fault {
        const char *name;
        std::string config;  // the origin's extra directives for the first check
        const char *logged;  // the server's reason, "" when the answer is fine
        int full_answers;    // 200 answers for the object over the test
    };
    const std::vector<origin_fault> table = {
        {"an origin that honours Range", "", "", 0},
        {"an origin that ignores Range", "max_ranges 0;", "", 1},
        {"a Content-Range from elsewhere",
         location +
             "add_header Content-Range \"bytes 0-9/300000\" always; return 206 \"0123456789\"; }",
         "with Content-Range", 1},
        {"a 416", location + "return 416; }", "(416)", 1},
        {"a content encoding", location + "add_header Content-Encoding gzip; }", "content encoding",
         1},
    };
    const size_t half = object.size() / 2;
    for (const origin_fault &f : table) {
        SCOPED_TRACE(f.name);
        test_support::remove_tree(path("state"));
        test_support::remove_tree(path("nginx"));
        test_support::write_file(part_path(object), object.substr(0, half));
        start_origin(f.config);
        start_server({"--download-attempts", "1"});
        child &app = start_app();
        if (*f.logged) {
            ask(app, "check", "check");
            ASSERT_TRUE(wait_log(f.logged));
            EXPECT_LE(file_size(part_path(object)), object.size());
            EXPECT_FALSE(exists(asset_dir + "/versions/1.0"));
            restart_origin("");
        }
        ASSERT_TRUE(check_until_active(app, "1.0"));
        EXPECT_EQ(read_text(asset_dir + "/active/data/obj"), object);
        std::vector<uint64_t> full = answers(object, 200, f.full_answers);
        EXPECT_EQ(full.size(), static_cast<size_t>(f.full_answers)) << origin_.access_log();
        if (f.full_answers == 0) {
            std::vector<uint64_t> rest = answers(object, 206);
            ASSERT_EQ(rest.size(), 1u) << origin_.access_log();
            EXPECT_EQ(rest[0], object.size() - half);
        }
        // The next row starts from nothing.
        stop_everything();
        test_support::remove_tree("/var/asset_bundle");
    }
}

TEST_F(HttpsSource, a_stalled_origin_times_out_and_a_later_attempt_succeeds) {
    const std::string big = pattern_bytes(4 << 20, 10);
    child &app = start_slow_download(big, "4m", 512u << 10);
    origin_.freeze();
    // The stall timeout is one second; the attempt after it waits on the
    // frozen origin too, until it thaws.
    ASSERT_TRUE(wait_log("attempt 1 of 30 failed"));
    origin_.thaw();
    ASSERT_TRUE(
        wait_until([&] { return ask(app, "version demo 1", "version") == "version 0 1.0"; }));
    EXPECT_EQ(read_text(asset_dir + "/active/data/big"), big);
    EXPECT_GE(answers(big, 206).size(), 1u);
}

TEST_F(HttpsSource, an_origin_sending_more_than_announced_loses_the_part) {
    const std::string object = pattern_bytes(100 * 1000, 11);
    add_version("1.0", {{"data/obj", object}});
    publish();
    test_support::write_file(object_path(object), object + std::string(5000, 'x'));
    start_origin();
    start_server({"--download-attempts", "2"});
    child &app = start_app();
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("; no attempt left"));
    EXPECT_EQ(log_count("sent more than the 100000 bytes announced; attempt 1 of 2 failed"), 1u);
    EXPECT_EQ(file_size(part_path(object)), 0u);
    EXPECT_FALSE(exists(asset_dir + "/versions/1.0"));
}

TEST_F(HttpsSource, a_full_storage_area_fails_cleanly_and_the_old_version_stays_active) {
    add_version("1.0", {{"data/a", "one"}});
    publish();
    start_origin();
    ASSERT_EQ(system(("mkdir -p " + asset_dir).c_str()), 0);
    ASSERT_EQ(mount("tmpfs", asset_dir.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0)
        << strerror(errno);
    start_server();
    child &app = start_app();
    ASSERT_TRUE(check_until_active(app, "1.0"));

    add_version("2.0", {{"data/a", pattern_bytes(2 << 20, 12)}});
    publish();
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("cannot be staged"));
    EXPECT_EQ(e2e::link_target(asset_dir + "/active"), "versions/1.0");
    EXPECT_EQ(e2e::list_tree(asset_dir + "/versions"),
              (std::vector<std::string>{"1.0", "1.0/asset_bundle.mf", "1.0/data", "1.0/data/a"}));
    EXPECT_EQ(ask(app, "version demo 1", "version"), "version 0 1.0");
    umount2(asset_dir.c_str(), MNT_DETACH);
}

}  // namespace
