// The settings file and the command line: what is read, what wins, and the
// messages that stop the server at start.
#include "settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "private_var.h"

namespace {

using ab_server::parse_settings;
using ab_server::server_settings;

class SettingsFile : public testing::Test {
protected:
    void SetUp() override { dir_ = test_support::make_temp_dir("ab-settings"); }
    void TearDown() override { test_support::remove_tree(dir_); }

    std::string write(const std::string &text) {
        std::string path = dir_ + "/server.conf";
        test_support::write_file(path, text);
        return path;
    }

    // parse_settings on "asset_bundle_api_server" + args.
    int parse(std::vector<std::string> args, server_settings *out, std::string *error) {
        args.insert(args.begin(), "asset_bundle_api_server");
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return parse_settings(static_cast<int>(args.size()), argv.data(), out, error);
    }

    std::string dir_;
};

TEST_F(SettingsFile, every_key_is_read_and_comments_and_blank_lines_are_skipped) {
    std::string path = write(
        "# the device's server\n"
        "\n"
        "source = /srv/bundles\n"
        "  state_dir=/tmp/state  \n"
        "socket_mode = 0660\n"
        "reconnect_grace = 500\n"
        "reregister_window = 700\n"
        "max_connections_per_uid = 8\n"
        "idle_timeout = 0\n"
        "outbox_limit = 65536\n"
        "max_registrations_per_process = 16\n"
        "free_space_reserve = 1048576\n"
        "internal_storage = yes\n");
    server_settings s;
    std::string error;
    ASSERT_EQ(parse({"--config", path}, &s, &error), 0) << error;
    EXPECT_EQ(s.settings_file, path);
    EXPECT_EQ(s.source_dir, "/srv/bundles");
    EXPECT_EQ(s.state_dir, "/tmp/state");
    EXPECT_EQ(s.socket_mode, 0660u);
    EXPECT_EQ(s.reconnect_grace_ms, 500u);
    EXPECT_EQ(s.reregister_window_ms, 700u);
    EXPECT_EQ(s.max_connections_per_uid, 8u);
    EXPECT_EQ(s.idle_timeout_ms, 0u);
    EXPECT_EQ(s.outbox_limit, 65536u);
    EXPECT_EQ(s.max_registrations_per_process, 16u);
    EXPECT_EQ(s.free_space_reserve, 1048576u);
    EXPECT_TRUE(s.internal_storage);
}

TEST_F(SettingsFile, an_option_wins_over_the_file_in_either_form) {
    std::string path = write("source = /from/file\nidle_timeout = 100\noutbox_limit = 8192\n");
    server_settings s;
    std::string error;
    ASSERT_EQ(parse({"--idle-timeout", "2500", "--config", path, "--outbox-limit=1048576"}, &s,
                    &error),
              0)
        << error;
    EXPECT_EQ(s.source_dir, "/from/file");
    EXPECT_EQ(s.idle_timeout_ms, 2500u);
    EXPECT_EQ(s.outbox_limit, 1048576u);
}

TEST_F(SettingsFile, bad_files_and_options_stop_with_a_message_that_names_the_place) {
    struct bad_case {
        const char *file;                // settings file text, null: none
        std::vector<std::string> args;   // besides --config
        const char *message;             // part of the error
    };
    const std::vector<bad_case> cases = {
        {"source = /s\nmax_conections_per_uid = 3\n",
         {},
         ":2: unknown setting \"max_conections_per_uid\""},
        {"source = /s\nidle_timeout = soon\n", {}, ":2: idle_timeout: needs a number"},
        {"source = /s\noutbox_limit = 12\n", {}, "outbox_limit: needs a number from 4096"},
        {"source = /s\nmax_registrations_per_process = 0\n", {}, "needs a number from 1"},
        {"source = /s\nmax_connections_per_uid = -1\n", {}, "max_connections_per_uid: needs"},
        {"source = /s\nsocket_mode = 0999\n", {}, ":2: socket_mode: needs an octal mode"},
        {"source = /s\nfree_space_reserve = 16M\n", {}, ":2: free_space_reserve: needs a number"},
        {"source /s\n", {}, ":1: not a \"key = value\" line"},
        {"source = /s\n", {"--idle-timeout", "99999999999"}, "--idle-timeout: needs a number"},
        {"source = /s\n", {"--max-connections-per-uid"}, "needs a value"},
        {"source = /s\n", {"--no-such-option"}, "unknown argument: --no-such-option"},
        {"state_dir = /x\n", {}, "no content source"},
        {nullptr, {}, "cannot read the settings file"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        std::string path = c.file ? write(c.file) : dir_ + "/missing.conf";
        std::vector<std::string> args = {"--config", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        server_settings s;
        std::string error;
        EXPECT_EQ(parse(args, &s, &error), -1);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

}  // namespace

// The source is a folder or an https:// repository; any other URL stops the
// server at start, before anything is fetched.
TEST_F(SettingsFile, the_source_is_a_folder_or_an_https_url_and_nothing_else) {
    struct row {
        const char *value;
        const char *dir;  // the folder taken, or null
        const char *url;  // the base URL taken, or null
        const char *error;
    };
    const std::vector<row> table = {
        {"/srv/bundles", "/srv/bundles", nullptr, nullptr},
        {"https://cdn.example/fleet/", nullptr, "https://cdn.example/fleet", nullptr},
        {"https://127.0.0.1:8443", nullptr, "https://127.0.0.1:8443", nullptr},
        {"http://cdn.example/fleet", nullptr, nullptr, "does not start with https://"},
        {"file:///srv/bundles", nullptr, nullptr, "does not start with https://"},
        {"https://", nullptr, nullptr, "names no host"},
        {"https://user:secret@cdn.example/", nullptr, nullptr, "holds a user name"},
        {"https://cdn.example/?x=1", nullptr, nullptr, "holds a query or a fragment"},
        {"https://cdn.example/a b", nullptr, nullptr, "white space"},
    };
    for (const row &r : table) {
        SCOPED_TRACE(r.value);
        server_settings s;
        std::string error;
        int rc = parse({"--config", "/dev/null", "--source", r.value}, &s, &error);
        if (r.error != nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(error.find(r.error), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ(rc, 0) << error;
        EXPECT_EQ(s.source_dir, r.dir ? r.dir : "");
        EXPECT_EQ(s.source_url, r.url ? r.url : "");
    }
}
