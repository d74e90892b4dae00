// The server's HTTPS source with chunked versions (format 2) and the
// free-space reserve, against nginx (https_source_fixture.h). What travels
// is counted in nginx's access log; faults come from re-signed lists and
// chunk objects that lie, and from a storage area on a small tmpfs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <set>

#include "chunk_list.h"
#include "chunking.h"
#include "https_source_fixture.h"

namespace {

using namespace https_source_test;

class ChunkedSource : public HttpsSource {
protected:
    void publish_chunked() { publish_as(ar::FORMAT_CHUNKED); }

    // The chunk list of `file` in `version` as the repository holds it.
    ar::chunk_list chunks_of(const std::string &version, const std::string &file) {
        ar::file_list list = file_list_of(version);
        ar::chunk_list chunks;
        const ar::object_ref &ref = list.chunk_lists.at(file);
        uint64_t size = 0;
        for (const ar::file_entry &e : list.entries)
            if (e.path == file) size = e.size;
        std::string why;
        EXPECT_TRUE(ar::check_chunk_list(read_text(repo() + "/objects/" + ref.sha256), ref, size,
                                         &chunks, &why))
            << why;
        return chunks;
    }

    ar::file_list file_list_of(const std::string &version) {
        ar::repository_metadata metadata;
        std::string why;
        EXPECT_TRUE(ar::parse_metadata(read_text(repo() + "/metadata.json"), &metadata, &why));
        ar::file_list list;
        for (const ar::published_version &v : ar::find_bundle(metadata, "demo")->versions) {
            if (v.content_version != version) continue;
            EXPECT_TRUE(ar::check_file_list(read_text(repo() + "/objects/" + v.file_list.sha256),
                                            v.file_list, "demo", version, {}, &list, &why))
                << why;
        }
        return list;
    }

    // Replaces the chunk list of `file` in `version` by what `mutate` makes
    // of it, with the file list and the metadata re-signed by the
    // publisher's key, as an attacker holding the key could.
    void replace_chunk_list(const std::string &version, const std::string &file,
                            const std::function<void(ar::chunk_list &)> &mutate,
                            const std::function<void(std::string &)> &edit_bytes = {}) {
        ar::chunk_list chunks = chunks_of(version, file);
        mutate(chunks);
        std::string bytes = ar::chunk_list_to_json(chunks);
        if (edit_bytes) edit_bytes(bytes);
        test_support::write_file(repo() + "/objects/" + ar::sha256_hex(bytes), bytes);
        replace_file_list(version, [&](ar::file_list &list) {
            list.chunk_lists[file] = {ar::sha256_hex(bytes), bytes.size()};
        });
    }

    // The chunk objects the origin sent whole: path -> how many times.
    std::map<std::string, unsigned> whole_chunk_answers() const {
        std::map<std::string, unsigned> whole;
        for (const origin_test::access_entry &e : origin_.requests())
            if (e.path.rfind("/chunks/", 0) == 0 && e.status == 200 &&
                e.bytes == file_size(repo() + e.path))
                ++whole[e.path];
        return whole;
    }

    // The requests for chunk objects in the access log.
    size_t chunk_requests() const {
        std::istringstream lines(origin_.access_log());
        std::string line;
        size_t n = 0;
        while (std::getline(lines, line)) n += line.find(" /chunks/") != std::string::npos;
        return n;
    }
};

// The versions in versions/ of the demo bundle.
std::vector<std::string> staged_versions() {
    std::vector<std::string> names;
    for (const std::string &name : e2e::list_tree(asset_dir + "/versions"))
        if (name.find('/') == std::string::npos) names.push_back(name);
    return names;
}

std::string manifest_of(const std::string &version) {
    return "content_version: " + version + "\ntype_version: 1\ntype_id: https.test\n";
}

// 1.0 is published whole (format 1), the later versions chunked: the
// device cuts the files it holds, whatever format brought them, and fetches
// only the chunks it lacks.
TEST_F(ChunkedSource, only_the_chunks_the_device_lacks_travel) {
    const std::string big = pattern_bytes(3 << 20, 21);
    const std::string other = pattern_bytes(300 * 1000, 22);
    add_version("1.0", {{"data/big", big}, {"data/other", other}});
    publish();
    start_origin();
    start_server();
    child &app = start_app();
    ASSERT_TRUE(check_until_active(app, "1.0"));

    // 2.0 overwrites 200 KB in the middle of the big file.
    std::string changed = big;
    const size_t change = 200 * 1000;
    changed.replace(1500 * 1000, change, pattern_bytes(change, 23));
    add_version("2.0", {{"data/big", changed}, {"data/other", other}});
    publish_chunked();
    uint64_t before = origin_.bytes_sent("/chunks/");
    ASSERT_TRUE(check_until_active(app, "2.0"));
    EXPECT_EQ(read_text(asset_dir + "/active/data/big"), changed);
    EXPECT_EQ(read_text(asset_dir + "/active/data/other"), other);
    // The manifest names the version: it changed too, one small chunk.
    const uint64_t manifest_bytes = manifest_of("2.0").size();
    ASSERT_TRUE(wait_log("file(s) put together from chunks"));
    // The server's own count, which the origin's must match.
    std::string log = read_text(server_log());
    size_t at = log.find(" chunk(s) of ", log.find("file(s) put together from chunks"));
    ASSERT_NE(at, std::string::npos);
    const uint64_t logged = std::stoull(log.substr(at + 13));
    wait_until([&] { return origin_.bytes_sent("/chunks/") - before >= logged; });
    uint64_t fetched = origin_.bytes_sent("/chunks/") - before;
    EXPECT_EQ(fetched, logged);
    EXPECT_GE(fetched, change + manifest_bytes);
    EXPECT_LE(fetched, change + manifest_bytes + 2 * ar::MAX_CHUNK);
    std::fprintf(stderr, "overwrite of %zu bytes: %llu bytes of chunks fetched\n", change,
                 static_cast<unsigned long long>(fetched));

    // 3.0 inserts 1 KiB near the start of the big file.
    std::string inserted = changed;
    inserted.insert(100 * 1000, pattern_bytes(1024, 24));
    add_version("3.0", {{"data/big", inserted}, {"data/other", other}});
    publish_chunked();
    size_t requests_before = chunk_requests();
    ASSERT_TRUE(check_until_active(app, "3.0"));
    EXPECT_EQ(read_text(asset_dir + "/active/data/big"), inserted);
    ASSERT_TRUE(wait_until([&] { return chunk_requests() - requests_before >= 2; }));
    // At most three chunks of the big file, and the manifest's one.
    EXPECT_LE(chunk_requests() - requests_before, 3u + 1u) << origin_.access_log();
    // The untouched file came from the device whole: its chunk list was not fetched.
    EXPECT_EQ(answers_in(origin_.access_log(),
                         "/objects/" + file_list_of("3.0").chunk_lists.at("data/other").sha256,
                         200)
                  .size(),
              0u);
    // Nothing of the downloads stays in the area once the versions are staged.
    for (const char *dir : {"chunks", "objects", "trees"})
        EXPECT_EQ(download_area_left(dir), std::vector<std::string>{}) << dir;
}

// A chunk that another bundle's installed version holds is read from there
// (and checked) instead of fetched; the chunks of the versions on the
// device are indexed once, not at every check.
TEST_F(ChunkedSource, a_chunk_another_bundle_holds_is_not_fetched) {
    const std::string big = pattern_bytes(2 << 20, 31);
    add_bundle_version("maps", "1.0", {{"data/big", big}});
    publish_chunked();
    start_origin();
    start_server();
    child &app = start_app();
    ASSERT_EQ(ask(app, "register maps 1 - 1", "register"), "register 0");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_until([&] { return ask(app, "version maps 1", "version") == "version 0 1.0"; }));

    // demo's file is maps' with 100 KB overwritten in its middle.
    std::string changed = big;
    changed.replace(1000 * 1000, 100 * 1000, pattern_bytes(100 * 1000, 32));
    add_version("1.0", {{"data/big", changed}});
    publish_chunked();
    const size_t logged_before = origin_.access_log().size();
    ASSERT_TRUE(check_until_active(app, "1.0"));
    EXPECT_EQ(read_text(asset_dir + "/active/data/big"), changed);
    ASSERT_TRUE(wait_log("the check of the origin is done", 2));
    std::set<std::string> of_maps;
    ar::chunk_list maps_chunks;
    {
        ar::repository_metadata metadata;
        std::string why;
        ASSERT_TRUE(ar::parse_metadata(read_text(repo() + "/metadata.json"), &metadata, &why));
        const ar::published_version &v = ar::find_bundle(metadata, "maps")->versions.at(0);
        ar::file_list list;
        ASSERT_TRUE(ar::check_file_list(read_text(repo() + "/objects/" + v.file_list.sha256),
                                        v.file_list, "maps", "1.0", {}, &list, &why));
        const ar::object_ref &ref = list.chunk_lists.at("data/big");
        ASSERT_TRUE(ar::check_chunk_list(read_text(repo() + "/objects/" + ref.sha256), ref,
                                         big.size(), &maps_chunks, &why));
        for (const ar::chunk_ref &c : maps_chunks.chunks) of_maps.insert(c.sha256);
    }
    const std::string after = origin_.access_log().substr(logged_before);
    size_t shared = 0, fetched = 0;
    for (const ar::chunk_ref &c : chunks_of("1.0", "data/big").chunks) {
        bool asked = after.find("/chunks/" + c.sha256 + " ") != std::string::npos;
        fetched += asked;
        if (of_maps.count(c.sha256) == 0) continue;
        ++shared;
        EXPECT_FALSE(asked) << c.sha256;
    }
    EXPECT_GT(shared, 10u);
    EXPECT_GE(fetched, 1u);
    // No version was cut again: those staged from chunks were indexed from
    // their chunk lists.
    EXPECT_GE(log_count(" version(s) indexed now"), 1u);
    EXPECT_EQ(log_count(", 0 version(s) indexed now"), log_count(" version(s) indexed now"));
}

// The download area and the storage area on one small file system: a
// chunked version whose new file is 4 MiB is downloaded, put together and
// staged in 1.2 times that free space (its chunks go straight into the
// file, which is moved into the version); the next version with the same
// content links it.
TEST_F(ChunkedSource, a_chunked_version_needs_little_more_free_space_than_its_new_bytes) {
    const std::string big = pattern_bytes(4 << 20, 41);
    add_version("1.0", {{"data/big", big}});
    publish_chunked();
    start_origin();
    ASSERT_EQ(mount("tmpfs", "/var", "tmpfs", 0, "size=64m,mode=0755"), 0) << strerror(errno);
    std::vector<std::string> argv = server_argv({"--free-space-reserve", "0"});
    *(std::find(argv.begin(), argv.end(), "--state-dir") + 1) = "/var/lib/state";
    ASSERT_TRUE(server_.start(argv, server_log(), scratch_)) << server_.why();
    child &app = start_app();
    ASSERT_TRUE(check_until_active(app, "1.0"));
    ASSERT_TRUE(wait_log("the check of the origin is done"));

    std::string changed = big;
    changed.replace(2 << 20, 512 << 10, pattern_bytes(512 << 10, 42));
    add_version("2.0", {{"data/big", changed}});
    publish_chunked();
    auto used = [] {
        struct statvfs st {};
        EXPECT_EQ(statvfs("/var", &st), 0);
        return uint64_t(st.f_blocks - st.f_bfree) * st.f_frsize;
    };
    const uint64_t new_bytes = changed.size() + 4096;  // and its manifest's page
    const uint64_t before = used();
    ASSERT_EQ(mount("tmpfs", "/var", "tmpfs", MS_REMOUNT,
                    ("size=" + std::to_string(before + new_bytes * 12 / 10)).c_str()),
              0)
        << strerror(errno);
    uint64_t peak = before;
    ask(app, "check", "check");
    EXPECT_TRUE(wait_until([&] {
        peak = std::max(peak, used());
        return ask(app, "version demo 1", "version") == "version 0 2.0";
    }));
    EXPECT_EQ(read_text(asset_dir + "/active/data/big"), changed);
    EXPECT_EQ(log_count("not enough space"), 0u);
    std::fprintf(stderr, "new bytes %llu; peak seen %llu more used (%.2fx)\n",
                 static_cast<unsigned long long>(new_bytes),
                 static_cast<unsigned long long>(peak - before),
                 double(peak - before) / double(new_bytes));

    // On one file system the file put together is the version's own
    // inode, and a version with the same content links it: no space.
    struct stat staged {};
    ASSERT_EQ(stat((asset_dir + "/versions/2.0/data/big").c_str(), &staged), 0);
    EXPECT_EQ(staged.st_nlink, 1u);  // nothing of it stays in the download area
    add_version("3.0", {{"data/big", changed}});
    publish_chunked();
    ASSERT_TRUE(check_until_active(app, "3.0"));
    struct stat linked {};
    ASSERT_EQ(stat((asset_dir + "/versions/3.0/data/big").c_str(), &linked), 0);
    EXPECT_EQ(linked.st_ino, staged.st_ino);
    server_.stop();
    umount2("/var", MNT_DETACH);
}

TEST_F(ChunkedSource, chunks_are_fetched_over_http2_when_the_origin_offers_it) {
    std::map<std::string, std::string> files;
    for (unsigned i = 0; i < 4; ++i)
        files["data/f" + std::to_string(i)] = pattern_bytes(400 * 1000, 70 + i);
    add_version("1.0", files);
    publish_chunked();
    std::string why;
    ASSERT_TRUE(origin_.start({repo(), path("nginx"), certificates_, "", true}, &why)) << why;
    origin_url_ = origin_.base_url();
    start_server();
    child &app = start_app();
    ASSERT_TRUE(check_until_active(app, "1.0"));
    for (const auto &[name, bytes] : files)
        EXPECT_EQ(read_text(asset_dir + "/active/" + name), bytes) << name;
    ASSERT_TRUE(wait_until([&] { return chunk_requests() >= 20; }));
    std::istringstream lines(origin_.access_log());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" /chunks/") == std::string::npos) continue;
        EXPECT_NE(line.find(" HTTP/2.0 200 "), std::string::npos) << line;
    }
}

TEST_F(ChunkedSource, a_corrupted_chunk_is_never_used_and_a_repaired_one_completes_the_version) {
    const std::string a = pattern_bytes(1 << 20, 31);
    add_version("1.0", {{"data/a", pattern_bytes(1 << 20, 30)}});
    publish_chunked();
    start_origin();
    start_server({"--download-attempts", "2"});
    child &app = start_app();
    ASSERT_TRUE(check_until_active(app, "1.0"));

    add_version("2.0", {{"data/a", a}});
    publish_chunked();
    const ar::chunk_ref bad = chunks_of("2.0", "data/a").chunks.at(3);
    const std::string chunk_file = repo() + "/chunks/" + bad.sha256;
    const std::string good = read_text(chunk_file);
    std::string corrupted = good;
    corrupted[100] ^= 1;
    test_support::write_file(chunk_file, corrupted);
    size_t requests_before = chunk_requests();
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("no attempt left"));
    EXPECT_GE(log_count("chunk " + bad.sha256 + ": "), 2u);
    EXPECT_FALSE(exists(asset_dir + "/versions/2.0"));
    EXPECT_EQ(e2e::link_target(asset_dir + "/active"), "versions/1.0");
    EXPECT_EQ(ask(app, "version demo 1", "version"), "version 0 1.0");
    EXPECT_FALSE(exists(path("state/downloads/chunks/" + bad.sha256)));
    size_t first_requests = chunk_requests() - requests_before;

    // The good chunks stay in the download area: the next check fetches
    // the repaired one alone.
    test_support::write_file(chunk_file, good);
    requests_before = chunk_requests();
    ASSERT_TRUE(check_until_active(app, "2.0"));
    EXPECT_EQ(read_text(asset_dir + "/active/data/a"), a);
    wait_until([&] { return chunk_requests() > requests_before; });
    EXPECT_EQ(chunk_requests() - requests_before, 1u) << first_requests << "\n"
                                                      << origin_.access_log();
}

// Lists and chunk objects that a holder of the publisher's key made to lie;
// each row publishes a newer version, which must be refused with nothing
// of it staged and nothing past the bounds fetched.
TEST_F(ChunkedSource, chunk_lists_and_chunks_that_lie_are_refused) {
    add_version("1.0", {{"data/a", pattern_bytes(200 * 1000, 40)}});
    publish_chunked();
    start_origin();
    start_server({"--download-attempts", "1"});
    child &app = start_app();
    ASSERT_TRUE(check_until_active(app, "1.0"));
    struct lie {
        const char *name;
        std::function<void(const std::string &version)> make;
        const char *logged;
    };
    const std::vector<lie> table = {
        {"raw sizes that do not add up to the file's",
         [&](const std::string &v) {
             replace_chunk_list(v, "data/a", [](ar::chunk_list &c) { c.chunks.back().size -= 1; });
         },
         "refused: "},
        {"a stored size below the object's",
         [&](const std::string &v) {
             replace_chunk_list(v, "data/a", [](ar::chunk_list &c) {
                 c.chunks[0].stored = c.chunks[0].size - 1000;
             });
         },
         "larger than the bound of"},
        {"a compressed chunk that expands past its raw size",
         [&](const std::string &v) {
             replace_chunk_list(v, "data/a", [&](ar::chunk_list &c) {
                 std::string frame = ar::encode_chunk(std::string(c.chunks[0].size + 4096, 'z'));
                 ASSERT_LT(frame.size(), c.chunks[0].size);
                 test_support::write_file(repo() + "/chunks/" + c.chunks[0].sha256, frame);
                 c.chunks[0].stored = frame.size();
             });
         },
         "no attempt left"},
        // Signed, yet its texts go to the log quoted.
        {"a field that would forge a log line",
         [&](const std::string &v) {
             replace_chunk_list(
                 v, "data/a", [](ar::chunk_list &) {},
                 [](std::string &bytes) { bytes.insert(1, "\"x\\nforged: staged\": 0, "); });
         },
         "refused: "},
    };
    unsigned n = 1;
    for (const lie &l : table) {
        SCOPED_TRACE(l.name);
        std::string version = "2." + std::to_string(n++);
        add_version(version, {{"data/a", pattern_bytes(200 * 1000, 40 + n)}});
        publish_chunked();
        l.make(version);
        size_t seen = log_count(l.logged);
        ask(app, "check", "check");
        ASSERT_TRUE(wait_log(l.logged, seen + 1)) << read_text(server_log());
        ASSERT_TRUE(wait_log("check and download", n));
        EXPECT_FALSE(exists(asset_dir + "/versions/" + version));
        EXPECT_EQ(e2e::link_target(asset_dir + "/active"), "versions/1.0");
        EXPECT_FALSE(exists(path("state/downloads/objects/" +
                                 file_list_of(version).entries.back().sha256)));
    }
    EXPECT_EQ(log_count("\nforged"), 0u);
    // No chunk was kept that is not what its list names. The last check may
    // still be removing the chunks nobody needs: one gone between the listing
    // and the read was not kept.
    for (const std::string &name : e2e::list_tree(path("state/downloads/chunks"))) {
        const std::string chunk = path("state/downloads/chunks/") + name;
        std::string bytes = read_text(chunk);
        if (!exists(chunk)) continue;
        EXPECT_EQ(ar::sha256_hex(bytes), name);
    }
}

TEST_F(ChunkedSource, chunks_fetched_before_a_kill_are_not_fetched_again) {
    const std::string big = pattern_bytes(8 << 20, 50);
    add_version("1.0", {{"data/big", big}});
    publish_chunked();
    start_origin("limit_rate 100k;");
    start_server();
    child &app = start_app();
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log(" object(s), ", 2));
    kill_server();
    // Progress went to the log while the chunks came, at most once a second.
    std::vector<int64_t> times = progress_times();
    ASSERT_GE(times.size(), 2u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1000);
    // The chunks are decoded straight into the file's part: those there
    // with their hash are kept.
    std::vector<std::string> kept;
    const std::string part = read_text(part_path(big));
    uint64_t offset = 0;
    for (const ar::chunk_ref &c : chunks_of("1.0", "data/big").chunks) {
        if (offset + c.size <= part.size() &&
            ar::sha256_hex(part.substr(offset, c.size)) == c.sha256)
            kept.push_back(c.sha256);
        offset += c.size;
    }
    ASSERT_GE(kept.size(), 10u);
    EXPECT_EQ(e2e::list_tree(path("state/downloads/chunks")), std::vector<std::string>{});
    restart_origin("");
    const size_t logged_before = origin_.access_log().size();
    start_server();
    ASSERT_TRUE(wait_log("pid " + std::to_string(app.pid) + " registers bundle", 2));
    ASSERT_TRUE(check_until_active(app, "1.0"));
    EXPECT_EQ(read_text(asset_dir + "/active/data/big"), big);
    // What nginx logs as sent may have been in flight when the server was
    // killed; what the server had kept is not asked for again.
    const std::string after = origin_.access_log().substr(logged_before);
    for (const std::string &name : kept)
        EXPECT_EQ(after.find("/chunks/" + name + " "), std::string::npos) << name;
    std::fprintf(stderr, "%zu chunk(s) kept across the kill, %zu sent whole in all\n",
                 kept.size(), whole_chunk_answers().size());
}

// The storage area is a small tmpfs holding old versions made by hand:
// room is made by removing old versions, never the active one, the one
// before it, or one offered and not answered yet; when that is not enough
// the version is refused before anything of it is fetched.
TEST_F(ChunkedSource, old_versions_make_room_and_a_download_that_cannot_fit_is_refused) {
    const std::string area = "/var/asset_bundle";
    ASSERT_EQ(system(("mkdir -p " + area).c_str()), 0);
    ASSERT_EQ(mount("tmpfs", area.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0)
        << strerror(errno);
    for (const char *v : {"1.0", "1.1", "1.2", "1.3"}) {
        std::string dir = asset_dir + "/versions/" + v;
        test_support::write_file(dir + "/asset_bundle.mf", manifest_of(v));
        test_support::write_file(dir + "/data/old", pattern_bytes(1 << 20, 60));
    }
    ASSERT_EQ(symlink("versions/1.3", (asset_dir + "/active").c_str()), 0);
    ASSERT_EQ(symlink("active/asset_bundle.mf", (asset_dir + "/asset_bundle.mf").c_str()), 0);
    add_version("2.0", {{"data/new", pattern_bytes(5 << 19, 61)}});  // 2.5 MiB
    publish_chunked();
    start_origin();
    start_server({"--free-space-reserve", std::to_string(1 << 20)});
    clients_.push_back(e2e::spawn({ASSET_BUNDLE_E2E_CLIENT_PATH}, path("deferring.log"), true));
    child &app = clients_.back();
    ASSERT_TRUE(wait_line(app, "ready", nullptr));
    ASSERT_EQ(ask(app, "register demo 1 1.3 defer", "register"), "register 0");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));  // 2.0, not answered
    EXPECT_EQ(log_count("to make room"), 0u);

    add_version("3.0", {{"data/new", pattern_bytes(2 << 20, 62)}});
    publish_chunked();
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));
    EXPECT_EQ(log_count("removing the old version \"1.0\" to make room"), 1u);
    EXPECT_EQ(log_count("removing the old version \"1.1\" to make room"), 1u);
    EXPECT_EQ(log_count("to make room"), 2u);
    std::vector<std::string> versions = {"1.2", "1.3", "2.0", "3.0"};
    EXPECT_EQ(staged_versions(), versions);

    add_version("4.0", {{"data/new", pattern_bytes(2 << 20, 63)}});
    publish_chunked();
    uint64_t chunks_before = origin_.bytes_sent("/chunks/");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_log("\"4.0\" is not downloaded: not enough space: the storage area"));
    EXPECT_EQ(log_count("is not downloaded: not enough space"), 1u);
    EXPECT_EQ(staged_versions(), versions);
    EXPECT_EQ(e2e::link_target(asset_dir + "/active"), "versions/1.3");
    EXPECT_EQ(origin_.bytes_sent("/chunks/"), chunks_before);
    umount2(area.c_str(), MNT_DETACH);
}

}  // namespace
