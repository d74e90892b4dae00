// A reload (SIGHUP): the server reads its settings file again and takes the
// new settings whole, or refuses them with one log line and keeps those in
// force. Seen through the access policy: a user outside the socket's group
// may register only once a reload has taken a rule that lets it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e_harness.h"
#include "foreign_client.h"
#include "other_user.h"
#include "private_var.h"

namespace {

using e2e::read_text;

struct reload_case {
    const char *name;
    // The settings file after the first lines of the one the server started
    // with are replaced by these ("SOURCE" and "STATE" stand for the test's).
    std::string new_text;
    mode_t new_mode;
    std::string logged;  // after the time; "CONFIG" stands for the file
    bool nobody_registers_after;
};

void PrintTo(const reload_case &c, std::ostream *out) { *out << c.name; }

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class ServerReload : public testing::TestWithParam<reload_case> {
protected:
    void SetUp() override {
        runtime_dir_ = test_support::make_temp_dir("ab-reload-run");
        scratch_ = test_support::make_temp_dir("ab-reload");
        config_ = scratch_ + "/server.conf";
        log_ = scratch_ + "/server.log";
        test_support::write_file(scratch_ + "/source/.keep", "");
        setenv("ASSET_BUNDLE_RUNTIME_DIR", runtime_dir_.c_str(), 1);
        setenv("ASSET_BUNDLE_TIME_SCALE", "0.02", 1);
    }
    void TearDown() override {
        if (server_.running()) {
            int status = server_.stop();
            EXPECT_TRUE(test_support::stopped_cleanly(status)) << status;
        }
        if (HasFailure()) std::fprintf(stderr, "--- server log ---\n%s", read_text(log_).c_str());
        test_support::remove_tree(runtime_dir_);
        test_support::remove_tree(scratch_);
        test_support::remove_tree("/var/asset_bundle");
    }

    void write_config(const std::string &text, mode_t mode = 0644) {
        std::string real = replaced(replaced(text, "SOURCE", scratch_ + "/source"), "STATE",
                                    scratch_ + "/state");
        test_support::write_file(config_, real);
        ASSERT_EQ(chmod(config_.c_str(), mode), 0);  // whatever the umask
    }

    // Whether nobody (uid 65534, in no group) may register `name`: its
    // client's last request is answered after the registration was handled,
    // and a denial is logged as it is handled.
    bool nobody_registers(const std::string &name) {
        e2e::foreign_client client;
        client.start(runtime_dir_ + "/asset_bundle_api_server", e2e::nobody, {}, {name, 0, false});
        EXPECT_EQ(client.result(), "not offered");
        std::string log = read_text(log_);
        bool denied = log.find("may not register bundle \"" + name + "\"") != std::string::npos;
        bool registered = log.find("registers bundle \"" + name + "\"") != std::string::npos;
        EXPECT_NE(denied, registered) << name;
        return registered;
    }

    std::string runtime_dir_, scratch_, config_, log_;
    test_support::server_process server_;
};

// The settings the server starts with: anyone may connect, and the policy
// lets only the members of the socket's group (and root) register.
const std::string first_lines = "source = SOURCE\nstate_dir = STATE\nsocket_mode = 0666\n";
const std::string nobody_rule = "allow_register = user:65534 demo-*\n";

TEST_P(ServerReload, takes_good_settings_whole_and_refuses_others_whole) {
    if (!test_support::can_switch_users(e2e::nobody))
        GTEST_SKIP() << "needs root to run clients under another uid";
    const reload_case &c = GetParam();
    write_config(first_lines);
    ASSERT_TRUE(server_.start({ASSET_BUNDLE_SERVER_PATH, "--config", config_, "--verbose"}, log_,
                              scratch_))
        << server_.why();
    ASSERT_EQ(chmod(runtime_dir_.c_str(), 0755), 0);
    EXPECT_FALSE(nobody_registers("demo-before"));

    write_config(c.new_text, c.new_mode);
    ASSERT_TRUE(server_.reload()) << server_.why();
    // Told before READY=1, in one line.
    std::string logged = replaced(c.logged, "CONFIG", config_);
    std::string log = read_text(log_);
    size_t at = log.find(logged);
    ASSERT_NE(at, std::string::npos) << logged;
    EXPECT_EQ(log.find('\n', at), at + logged.size()) << "more on the line than " << logged;

    EXPECT_EQ(nobody_registers("demo-after"), c.nobody_registers_after);
    EXPECT_FALSE(nobody_registers("other")) << "a rule for demo-* alone";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerReload,
    testing::Values(
        reload_case{"a_new_rule_applies", first_lines + nobody_rule, 0644,
                    "info: reloaded the settings of \"CONFIG\"", true},
        reload_case{"a_bad_line_is_refused_with_its_place",
                    first_lines + nobody_rule + "idle_timeout = soon\n", 0644,
                    "error: reload refused, the settings in force stay: CONFIG:5: idle_timeout: "
                    "needs a number from 0 to 86400000, not \"soon\"",
                    false},
        reload_case{"every_bad_line_is_told_on_the_one_line",
                    first_lines + "idle_timout = 5\n" + nobody_rule + "verbose = maybe\n", 0644,
                    "error: reload refused, the settings in force stay: CONFIG:4: unknown setting "
                    "\"idle_timout\"; CONFIG:6: verbose: needs true or false, not \"maybe\"",
                    false},
        reload_case{"a_file_others_may_write_is_refused", first_lines + nobody_rule, 0666,
                    "error: reload refused, the settings in force stay: the settings file CONFIG "
                    "is refused: a group or other users may write it",
                    false},
        reload_case{"a_restart_only_setting_is_refused_by_name",
                    "source = SOURCE\nstate_dir = STATE/elsewhere\nsocket_mode = 0666\n" +
                        nobody_rule,
                    0644,
                    "warning: reload refused, nothing of it applies: CONFIG:2: state_dir needs a "
                    "restart",
                    false},
        reload_case{"a_restart_only_default_is_refused_by_name",
                    "source = SOURCE\nstate_dir = STATE\n" + nobody_rule, 0644,
                    "warning: reload refused, nothing of it applies: CONFIG: socket_mode "
                    "(default) needs a restart",
                    false}),
    [](const testing::TestParamInfo<reload_case> &info) { return std::string(info.param.name); });

}  // namespace
