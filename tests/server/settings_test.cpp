// The settings file and the command line: what is read, what wins, and the
// messages that stop the server at start.
#include "base/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "private_var.h"
#include "base/settings_file.h"

namespace {

using ab_server::parse_settings;
using ab_server::server_settings;

class SettingsFile : public testing::Test {
protected:
    void SetUp() override { dir_ = test_support::make_temp_dir("ab-settings"); }
    void TearDown() override { test_support::remove_tree(dir_); }

    // The settings file `name` holding `text`, of `mode`.
    std::string write(const std::string &text, mode_t mode = 0644,
                      const std::string &name = "server.conf") {
        std::string path = dir_ + "/" + name;
        test_support::write_file(path, text);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    // A link in the directory to `target`.
    std::string link_to(const std::string &target) {
        std::string link = dir_ + "/link.conf";
        EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
        return link;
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

// Each option means what its key means in the file, in either form.
TEST_F(SettingsFile, command_lines_set_the_keys_of_their_options) {
    struct line_case {
        std::vector<std::string> args;  // after --config /dev/null
        std::function<bool(const server_settings &)> holds;
    };
    const std::vector<line_case> cases = {
        {{"--source", "/a", "--state-dir=/b"},
         [](const server_settings &s) { return s.source_dir == "/a" && s.state_dir == "/b"; }},
        {{"--source=/a", "--source", "/b"},
         [](const server_settings &s) { return s.source_dir == "/b"; }},
        {{"--source", "/a", "-v"}, [](const server_settings &s) { return s.verbosity == 1; }},
        {{"--source", "/a", "--verbose", "--internal-storage"},
         [](const server_settings &s) { return s.verbosity == 1 && s.internal_storage; }},
        {{"--source", "/a", "--allow-check", "user:1", "--allow-check=user:2"},
         [](const server_settings &s) { return s.policy.check_rules.size() == 2; }},
        {{"--source", "/a", "--content-max-bytes=4096", "--content-max-stored-bytes", "8192"},
         [](const server_settings &s) {
             return s.content.max_bytes == 4096 && s.content.max_stored_bytes == 8192;
         }},
        {{"--source", "/a", "--"}, [](const server_settings &s) { return s.source_dir == "/a"; }},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        std::vector<std::string> args = {"--config", "/dev/null"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        server_settings s;
        std::string error;
        ASSERT_EQ(parse(args, &s, &error), 0) << error;
        EXPECT_TRUE(c.holds(s));
    }
}

// The help names every option and fits 79 columns.
TEST(SettingsHelp, names_every_option_within_79_columns) {
    std::string text = ab_server::usage_text();
    for (const char *option : {"--config FILE", "--check-config", "--source DIR|URL",
                               "--content-max-stored-bytes N", "--help, -h", "--version"})
        EXPECT_NE(text.find("\n  " + std::string(option)), std::string::npos) << option;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 79u) << "wider than 79 columns: " << line;
}

// --help and --version answer without reading settings.
TEST_F(SettingsFile, help_and_version_read_no_settings_file) {
    for (const char *option : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(option);
        server_settings s;
        std::string error;
        ASSERT_EQ(parse({"--config", "/dev/zero", option}, &s, &error), 0) << error;
        EXPECT_TRUE(s.show_help || s.show_version);
    }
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
        {"source = /s\n# the same key again\nsource = /t\n",
         {},
         ":3: source is set already on line 1"},
        {"source = /s\nverbose = yes\nverbose = no\n", {}, ":3: verbose is set already on line 2"},
        {"source = /s\n", {"--idle-timeout", "99999999999"}, "--idle-timeout: needs a number"},
        {"source = /s\n", {"--max-connections-per-uid"}, "needs a value"},
        {"source = /s\n", {"--no-such-option"}, "unknown option '--no-such-option'"},
        {"source = /s\n", {"--idle-time", "5"}, "unknown option '--idle-time'"},
        {"source = /s\n", {"--verbose=yes"}, "option '--verbose' takes no value"},
        {"source = /s\n", {"/srv/bundles"}, "unexpected argument '/srv/bundles'"},
        {"source = /s\n", {"--config="}, "--config needs a file"},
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

// The settings file is input like any other: only a bounded regular file
// that nobody but root or the server's user can have changed is read, and
// nothing blocks or grows on the way.
TEST_F(SettingsFile, only_a_bounded_regular_file_that_only_its_owner_can_change_is_read) {
    struct file_case {
        const char *name;
        std::function<std::string()> make;  // the path to give --config
        const char *message;                               // null: read
    };
    const std::string good = "source = /s\n";
    const std::vector<file_case> cases = {
        {"/dev/zero, endless", [] { return std::string("/dev/zero"); },
         "/dev/zero is refused: not a regular file"},
        {"a FIFO without a writer",
         [this] {
             std::string path = dir_ + "/fifo.conf";
             EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
             return path;
         },
         "fifo.conf is refused: not a regular file"},
        {"a directory", [this] { return dir_; }, "is refused: not a regular file"},
        {"mode 0666", [&] { return write(good, 0666); },
         "server.conf is refused: a group or other users may write it"},
        {"mode 0620", [&] { return write(good, 0620); },
         "a group or other users may write it"},
        {"a directory others may write",
         [&] {
             std::string path = write(good);
             EXPECT_EQ(chmod(dir_.c_str(), 0777), 0);
             return path;
         },
         "is refused: its directory "},
        {"larger than the bound",
         [this] {
             return write(std::string(ab_server::settings_file_max_bytes - 10, '#') +
                          "\nsource=/s\n");
         },
         "is refused: larger than 1048576 bytes"},
        {"as large as the bound",
         [this] {
             return write(std::string(ab_server::settings_file_max_bytes - 11, '#') +
                          "\nsource=/s\n");
         },
         nullptr},
        {"a NUL byte in a value",
         [this] { return write(std::string("source = /s\nstate_dir = /a\0b\n", 29)); },
         "server.conf:2: holds a NUL byte"},
        {"a link to a good file, followed",
         [&] { return link_to(write(good, 0644, "real.conf")); }, nullptr},
        {"a link to a file others may write",
         [&] { return link_to(write(good, 0666, "real.conf")); },
         "link.conf is refused: a group or other users may write it"},
        {"a link to a file in a directory others may write",
         [&] {
             std::string target = write(good, 0644, "open/real.conf");
             EXPECT_EQ(chmod((dir_ + "/open").c_str(), 0777), 0);
             return link_to(target);
         },
         "/open: a group or other users may write it"},
        {"the null device: no settings",
         [] { return std::string("/dev/null"); }, "no content source"},
    };
    for (const file_case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string path = c.make();
        server_settings s;
        std::string error;
        int rc = parse({"--config", path}, &s, &error);
        EXPECT_EQ(chmod(dir_.c_str(), 0700), 0);
        if (c.message == nullptr) {
            EXPECT_EQ(rc, 0) << error;
            EXPECT_EQ(s.source_dir, "/s");
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// Only root can give a file to another user; the server refuses what
// another user owns, since that user could change it.
TEST_F(SettingsFile, a_file_or_directory_of_another_user_is_refused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    for (const char *what : {"file", "directory"}) {
        SCOPED_TRACE(what);
        std::string path = write("source = /s\n");
        std::string owned = std::string(what) == "file" ? path : dir_;
        ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
        server_settings s;
        std::string error;
        EXPECT_EQ(parse({"--config", path}, &s, &error), -1);
        EXPECT_NE(error.find("belongs to uid 65534"), std::string::npos) << error;
        ASSERT_EQ(chown(owned.c_str(), 0, 0), 0);
    }
}

// The allow_* keys take a rule per line; every other key takes one line.
TEST_F(SettingsFile, each_allow_line_adds_a_rule) {
    std::string path = write(
        "source = /s\n"
        "allow_register = user:7 maps\n"
        "allow_register = group:8 *\n"
        "allow_check = user:7\n"
        "allow_check = user:9\n"
        "allow_activate = user:7\n"
        "allow_activate = group:8 maps\n"
        "allow_activate = *\n");
    server_settings s;
    std::string error;
    ASSERT_EQ(parse({"--config", path, "--allow-check", "user:10"}, &s, &error), 0) << error;
    EXPECT_EQ(s.policy.register_rules.size(), 2u);
    EXPECT_EQ(s.policy.check_rules.size(), 3u);
    EXPECT_EQ(s.policy.activate_rules.size(), 3u);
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
