// examples/minimal_app as an application team would first run it: its
// arguments, and its end on SIGTERM, against the tiny stand-in server.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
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
        // Only two arguments are given and no server listens, so exit code 2 has to come from the
        // check of the type version or the usage.
        child c = start_program(ASSET_BUNDLE_MINIMAL_APP_PATH, {"maps", type_version});
        finished f = wait_tool(c, bound_ms);
        EXPECT_EQ(2, f.exit_code);
        EXPECT_NE(std::string::npos, f.err.find("usage:")) << f.err;
        EXPECT_EQ("", f.out);
    }
}

TEST(MinimalApp, unregisters_when_sigterm_ends_it) {
    std::string runtime_dir = test_support::make_temp_dir("asset-bundle-minimal-app");
    // Listening starts before the program does, so that its first connection attempt finds the
    // socket.
    int listener = listen_at(runtime_dir);
    ASSERT_GE(listener, 0);
    child c = start_program(ASSET_BUNDLE_MINIMAL_APP_PATH, {"maps", "3", "1.0"},
                            {{"ASSET_BUNDLE_RUNTIME_DIR", runtime_dir}});
    int conn = accept_within(listener, bound_ms);
    ASSERT_GE(conn, 0);
    packet p;
    // Each receive is an ASSERT because `p` is reused: after a failed one the comparison would
    // look at the packet before it.
    ASSERT_TRUE(receive_packet(conn, bound_ms, &p));
    EXPECT_EQ(register_packet(1, "maps", "1.0", 3, 0), p);
    ASSERT_TRUE(receive_packet(conn, bound_ms, &p));
    EXPECT_EQ(check_and_download_packet(2), p);
    std::string line;
    EXPECT_TRUE(read_line(c, bound_ms, &line));  // it runs its loop once this is out

    ASSERT_EQ(0, kill(c.pid, SIGTERM));
    ASSERT_TRUE(receive_packet(conn, bound_ms, &p)) << "no unregistration";
    // No new content was sent, so there is no activation report, and the unregistration follows
    // the check directly with sequence number 3.
    EXPECT_EQ(unregister_packet(3, "maps"), p);
    ASSERT_TRUE(send_packet(conn, unregistered_packet("maps")));
    finished f = wait_tool(c, bound_ms);
    EXPECT_EQ(0, f.exit_code) << f.err;
    // The connection stays open until the program has exited, so its exit follows the confirmation
    // and not a lost connection.
    close(conn);
    close(listener);
    test_support::remove_tree(runtime_dir);
}

}  // namespace
}  // namespace tool_test
