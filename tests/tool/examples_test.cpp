// The example applications as an application team would first run them,
// against the tiny stand-in server: minimal_app's arguments and its end on
// SIGTERM, and the loop examples (poll, GLib) delivering the library's
// callbacks through ab_loop_get_fd().
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "private_var.h"
#include "tiny_server.h"
#include "tool_process.h"

namespace tool_test {
namespace {

constexpr int bound_ms = 5000;

TEST(MinimalApp, refuses_a_type_version_that_is_not_a_32_bit_decimal) {
    for (const char *type_version : {"abc", "", "-1", "+3", "3x", "4294967296"}) {
        SCOPED_TRACE(type_version);
        child c = start_program(ASSET_BUNDLE_MINIMAL_APP_PATH, {"maps", type_version});
        finished f = wait_tool(c, bound_ms);
        EXPECT_EQ(2, f.exit_code);
        EXPECT_NE(std::string::npos, f.err.find("usage:")) << f.err;
        EXPECT_EQ("", f.out);
    }
}

TEST(MinimalApp, unregisters_when_sigterm_ends_it) {
    std::string runtime_dir = test_support::make_temp_dir("asset-bundle-minimal-app");
    int listener = listen_at(runtime_dir);
    ASSERT_GE(listener, 0);
    child c = start_program(ASSET_BUNDLE_MINIMAL_APP_PATH, {"maps", "3", "1.0"},
                            {{"ASSET_BUNDLE_RUNTIME_DIR", runtime_dir}});
    int conn = accept_within(listener, bound_ms);
    ASSERT_GE(conn, 0);
    packet p;
    ASSERT_TRUE(receive_packet(conn, bound_ms, &p));
    EXPECT_EQ(register_packet(1, "maps", "1.0", 3, 0), p);
    ASSERT_TRUE(receive_packet(conn, bound_ms, &p));
    EXPECT_EQ(check_and_download_packet(2), p);
    std::string line;
    EXPECT_TRUE(read_line(c, bound_ms, &line));  // it runs its loop once this is out

    ASSERT_EQ(0, kill(c.pid, SIGTERM));
    ASSERT_TRUE(receive_packet(conn, bound_ms, &p)) << "no unregistration";
    EXPECT_EQ(unregister_packet(3, "maps"), p);
    ASSERT_TRUE(send_packet(conn, unregistered_packet("maps")));
    finished f = wait_tool(c, bound_ms);
    EXPECT_EQ(0, f.exit_code) << f.err;
    close(conn);
    close(listener);
    test_support::remove_tree(runtime_dir);
}

// (name, path) of every loop example that was built.
std::vector<std::pair<std::string, std::string>> loop_examples() {
    std::vector<std::pair<std::string, std::string>> examples;
    std::stringstream list(ASSET_BUNDLE_LOOP_EXAMPLES);
    std::string entry;
    while (std::getline(list, entry, '|'))
        examples.emplace_back(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
    return examples;
}

TEST(LoopExamples, answer_new_content_from_their_own_loop_and_unregister_on_sigterm) {
    for (const auto &[name, path] : loop_examples()) {
        SCOPED_TRACE(name);
        std::string runtime_dir = test_support::make_temp_dir("asset-bundle-loop-example");
        int listener = listen_at(runtime_dir);
        ASSERT_GE(listener, 0);
        child c = start_program(path, {"maps", "3"}, {{"ASSET_BUNDLE_RUNTIME_DIR", runtime_dir}});
        int conn = accept_within(listener, bound_ms);
        ASSERT_GE(conn, 0);
        packet p;
        ASSERT_TRUE(receive_packet(conn, bound_ms, &p));
        EXPECT_EQ(register_packet(1, "maps", "", 3, 0), p);
        ASSERT_TRUE(receive_packet(conn, bound_ms, &p));
        EXPECT_EQ(check_and_download_packet(2), p);

        ASSERT_TRUE(send_packet(conn, new_content_packet("maps", "/new", "", true, "2.0")));
        std::string line;
        EXPECT_TRUE(read_line(c, bound_ms, &line));
        EXPECT_EQ("new content of maps: version 2.0 in /new", line);
        ASSERT_TRUE(receive_packet(conn, bound_ms, &p));
        EXPECT_EQ(activation_complete_packet(3, "maps", "2.0", 1), p);

        ASSERT_EQ(0, kill(c.pid, SIGTERM));
        ASSERT_TRUE(receive_packet(conn, bound_ms, &p)) << "no unregistration";
        EXPECT_EQ(unregister_packet(4, "maps"), p);
        ASSERT_TRUE(send_packet(conn, unregistered_packet("maps")));
        finished f = wait_tool(c, bound_ms);
        EXPECT_EQ(0, f.exit_code) << f.err;
        close(conn);
        close(listener);
        test_support::remove_tree(runtime_dir);
    }
}

}  // namespace
}  // namespace tool_test
