// A kill at any file operation of an HTTPS download, in every format
// (https_source_fixture.h): the test copy of the server kills itself
// before its Nth file operation (base/fs.h) while it downloads, stages and
// activates a new version over an installed one, one operation later in
// each run, until a run completes; after each kill the shipped server must
// find the old or the new version active, complete the download, and
// leave only complete versions whose every byte is the published one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "chunking.h"
#include "https_source_fixture.h"

namespace {

using namespace https_source_test;

// The plain build kills at every point. Under a sanitizer each start of a
// process costs about three times as much, so that build kills at every
// second point: the same code runs after each kill, at half the cost.
#if defined(__SANITIZE_ADDRESS__)
constexpr int point_step = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int point_step = 2;
#else
constexpr int point_step = 1;
#endif
#else
constexpr int point_step = 1;
#endif

// Every entry below `dir`: its type, mode and bytes or link target.
std::map<std::string, std::string> tree_of(const std::string &dir) {
    std::map<std::string, std::string> tree;
    for (const std::string &name : e2e::list_tree(dir)) {
        std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string mode = std::to_string(st.st_mode & 07777) + " ";
        if (S_ISLNK(st.st_mode))
            tree[name] = "link " + e2e::link_target(path);
        else if (S_ISDIR(st.st_mode))
            tree[name] = "dir";
        else
            tree[name] = "file " + mode + read_text(path);
    }
    return tree;
}

class HttpsKill : public HttpsSource, public testing::WithParamInterface<uint32_t> {
protected:
    const std::string activated = "\"2.0\" is active";

    void TearDown() override {
        HttpsSource::TearDown();
        // The next test of the same process starts with an empty storage area.
        test_support::remove_tree(asset_dir);
    }

    // 1.0 installed and active; 2.0 keeps one file, adds a link, and
    // changes one file at its end: in a chunked version its first chunk is
    // the whole file of 1.0, which the device holds.
    void publish_and_install() {
        const std::string first_chunk = short_first_chunk();
        add_version("1.0", {{"data/same", "kept as it is\n"}, {"data/grown", first_chunk}});
        publish_as(GetParam());
        start_origin();
        start_server();
        child &app = start_app();
        ASSERT_TRUE(check_until_active(app, "1.0"));
        ASSERT_EQ(server_.stop(), 0);
        e2e::stop(app, SIGKILL);
        clients_.clear();
        add_version("2.0", {{"data/same", "kept as it is\n"},
                            {"data/grown", first_chunk + pattern_bytes(2000, 1)}});
        ASSERT_EQ(symlink("data/grown", path("source/demo/2.0/latest").c_str()), 0);
        publish_as(GetParam());
        // What each run starts from.
        copy_tree(asset_dir, path("installed/storage"));
        copy_tree(path("state"), path("installed/state"));
    }

    // Bytes whose first chunk is short (a few objects' worth of kill
    // points): the chunk alone.
    static std::string short_first_chunk() {
        for (unsigned seed = 1;; ++seed) {
            std::string bytes = pattern_bytes(ar::MAX_CHUNK, seed);
            size_t length = ar::chunk_length(reinterpret_cast<const unsigned char *>(bytes.data()),
                                             bytes.size(), ar::FORMAT_2_CHUNKS);
            if (length < 24 * 1024) return bytes.substr(0, length);
        }
    }

    static void copy_tree(const std::string &from, const std::string &to) {
        test_support::remove_tree(to);
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::copy(from, to,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
    }

    void restore_installed() {
        copy_tree(path("installed/storage"), asset_dir);
        copy_tree(path("installed/state"), path("state"));
        // A fresh journal: the registration comes from the application.
        unlink(path("state/registrations").c_str());
        unlink(server_log().c_str());
    }

    // Starts `program` as the server and an application that registers
    // `installed` and asks for a check, both at once: under a sanitizer the
    // start of each costs more than the work of a run. With `kill_point`
    // the server may end before it is ready: false then.
    bool start_server_and_app(const char *program, const std::string &installed,
                              int kill_point = 0) {
        clients_.push_back(e2e::spawn({ASSET_BUNDLE_E2E_CLIENT_PATH}, path("client.log"), true));
        test_support::child_options options;
        if (kill_point > 0) options.env = {{"ASSET_BUNDLE_KILL_POINT", std::to_string(kill_point)}};
        if (!server_.start(server_argv({}, program), server_log(), scratch_, options)) {
            EXPECT_GT(kill_point, 0) << server_.why();
            return false;
        }
        child &app = clients_.back();
        EXPECT_TRUE(wait_line(app, "ready", nullptr));
        EXPECT_EQ(ask(app, "register demo 1 " + installed + " 1", "register"), "register 0");
        ask(app, "check", "check");
        return true;
    }

    bool in_log(const std::string &text) const {
        return read_text(server_log()).find(text) != std::string::npos;
    }

    // The origin's check was done `checks` times, 2.0 is active, and the
    // journal was written after the log's last `event` (2.0's activation,
    // or a registration that has it).
    bool done(size_t checks, const std::string &event) const {
        std::string log = read_text(server_log());
        size_t at = log.rfind(event);
        return log_count("the check of the origin is done") >= checks && at != std::string::npos &&
               log.find("registrations durable: ", at) != std::string::npos &&
               e2e::link_target(asset_dir + "/active") == "versions/2.0";
    }

    // After a kill: the old or the new version is active; the shipped
    // server completes the download and activates the new version, and
    // only complete versions, byte for byte the published ones, remain.
    void expect_repaired() {
        unlink((runtime_dir_ + "/asset_bundle_api_server").c_str());  // left by the kill
        std::string active = e2e::link_target(asset_dir + "/active");
        EXPECT_TRUE(active == "versions/1.0" || active == "versions/2.0") << active;
        for (child &c : clients_) e2e::stop(c, SIGKILL);
        clients_.clear();
        size_t checks = log_count("the check of the origin is done");
        std::string installed = active.substr(active.find('/') + 1);
        start_server_and_app(ASSET_BUNDLE_SERVER_PATH, installed);
        EXPECT_TRUE(wait_until([&] {
            return done(checks + 1, installed == "2.0" ? "content version \"2.0\"" : activated);
        }));
        EXPECT_EQ(server_.stop(), 0);
        for (child &c : clients_) e2e::stop(c, SIGKILL);
        clients_.clear();
        expect_complete_versions();
    }

    void expect_complete_versions() {
        EXPECT_EQ(e2e::link_target(asset_dir + "/active"), "versions/2.0");
        EXPECT_EQ(read_text(asset_dir + "/asset_bundle.mf"),
                  read_text(path("source/demo/2.0/asset_bundle.mf")));
        for (const std::string &name : e2e::list_tree(asset_dir))
            EXPECT_TRUE(name[0] != '.' && name.find("/.") == std::string::npos)
                << name << ": a temporary name is left";
        for (const std::string &version : e2e::list_tree(asset_dir + "/versions")) {
            if (version.find('/') != std::string::npos) continue;
            EXPECT_EQ(tree_of(asset_dir + "/versions/" + version),
                      tree_of(path("source/demo/" + version)))
                << "versions/" << version << " is not the published version";
        }
        // Nothing of the download stays behind.
        EXPECT_EQ(e2e::list_tree(path("state/downloads/objects")), std::vector<std::string>{});
        EXPECT_EQ(e2e::list_tree(path("state/downloads/chunks")), std::vector<std::string>{});
        EXPECT_EQ(e2e::list_tree(path("state/downloads/trees")), std::vector<std::string>{});
    }
};

TEST_P(HttpsKill, a_kill_at_any_file_operation_of_a_download_leaves_complete_versions) {
    publish_and_install();
    if (HasFailure()) return;
    int64_t started = e2e::now_ms();
    int point = 1, kills = 0;
    for (;; point += point_step) {
        SCOPED_TRACE("kill point " + std::to_string(point));
        ASSERT_LT(point, 400) << "the download never completed";
        restore_installed();
        if (HasFailure()) return;
        const std::string marker = "kill point " + std::to_string(point) + ":";
        if (!start_server_and_app(ASSET_BUNDLE_KILL_POINTS_SERVER_PATH, "1.0", point)) {
            ASSERT_TRUE(in_log(marker)) << "the server ended before it was ready";
        }
        ASSERT_TRUE(wait_until([&] { return in_log(marker) || done(1, activated); }));
        // The stop's own writes may reach the point still.
        int status = in_log(marker) ? server_.wait_exit() : server_.stop();
        if (!in_log(marker)) {
            EXPECT_EQ(status, 0);
            break;
        }
        EXPECT_EQ(status, SIGKILL);  // a wait status: killed by SIGKILL
        expect_repaired();
        if (HasFailure()) return;
        ++kills;
    }
    // The run that reached no kill point: the download is complete.
    for (child &c : clients_) e2e::stop(c, SIGKILL);
    clients_.clear();
    expect_complete_versions();
    EXPECT_GT(point, 40) << "fewer kill points than file operations of a download";
    RecordProperty("kills_survived", kills);
    std::cout << kills << " kills survived (at every " << (point_step == 1 ? "" : "second ")
              << "file operation of the download), " << (e2e::now_ms() - started) << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Formats, HttpsKill,
                         testing::Values(ar::FORMAT_FILE_LIST, ar::FORMAT_CHUNKED,
                                         ar::FORMAT_PAGED),
                         [](const testing::TestParamInfo<uint32_t> &info) {
                             return info.param == ar::FORMAT_PAGED     ? "paged"
                                    : info.param == ar::FORMAT_CHUNKED ? "chunked"
                                                                       : "whole_objects";
                         });

}  // namespace
