// The example applications as an application team would first run them,
// against a stand-in server: minimal_app's arguments, and every
// example (minimal_app and the poll and GLib loops, which dispatch through
// ab_loop_get_fd()) answering new content and unregistering on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "packets.h"
#include "private_var.h"
#include "seqpacket_peer.h"
#include "tool_process.h"

namespace tool_test {
namespace {

// Bounds each single wait, not the whole test.
constexpr int bound_ms = 5000;

// No server is set up here: the refusal has to come from the arguments alone. 4294967296 is 2^32,
// one more than 32 bits hold; the others are empty, signed or not digits throughout.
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

struct example {
    std::string name;
    std::string path;
    std::vector<std::string> args;  // after "maps 3"
    std::string content_version;    // registered
    std::string answered_line;      // printed by the new-content callback
};

// minimal_app, then each loop example that was built
// (ASSET_BUNDLE_LOOP_EXAMPLES: "NAME=PATH|NAME=PATH").
std::vector<example> examples() {
    std::vector<example> all = {
        {"minimal_app", ASSET_BUNDLE_MINIMAL_APP_PATH, {"1.0"}, "1.0",
         "maps: version 2.0 in /new (active now: none, first content)"}};
    std::stringstream list(ASSET_BUNDLE_LOOP_EXAMPLES);
    std::string entry;
    // "a=/x/a|b=/x/b" gives the names a and b with the paths /x/a and /x/b. An empty list adds
    // nothing. These examples get no arguments beyond "maps 3" and are expected to register an
    // empty content version.
    while (std::getline(list, entry, '|'))
        all.push_back({entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1), {}, "",
                       "new content of maps: version 2.0 in /new"});
    return all;
}

TEST(Examples, answer_new_content_and_unregister_when_sigterm_ends_them) {
    for (const example &e : examples()) {
        SCOPED_TRACE(e.name);
        std::string runtime_dir = test_support::make_temp_dir("asset-bundle-example");
        test_support::seqpacket_peer server(runtime_dir + "/asset_bundle_api_server");
        // The server listens before the program starts, so the first connection attempt can
        // succeed.
        ASSERT_TRUE(server.listen());
        std::vector<std::string> args = {"maps", "3"};
        args.insert(args.end(), e.args.begin(), e.args.end());
        child c = start_program(e.path, args, {{"ASSET_BUNDLE_RUNTIME_DIR", runtime_dir}});
        ASSERT_TRUE(server.accept(bound_ms));
        // An ASSERT in a lambda leaves only the lambda. After a missing packet the test therefore
        // goes on to its next step.
        auto expect_packet = [&](const packet &expected, const char *what) {
            packet p;
            ASSERT_TRUE(server.receive(p, bound_ms)) << "no " << what;
            EXPECT_EQ(expected, p) << what << ": " << hex(p);
        };
        // Whole packets are compared, sequence numbers included: registration 1, check 2,
        // activation report 3, unregistration 4. An extra message in between would shift the later
        // ones and fail the test.
        expect_packet(register_packet(1, "maps", e.content_version, 3, 0), "registration");
        expect_packet(check_and_download_packet(2), "check");

        ASSERT_TRUE(server.send_bytes(new_content_packet("maps", "/new", "", true, "2.0")));
        std::string line;
        // Passes over other output up to the expected line. A timeout or a closed stdout ends the
        // loop too, and the comparison below then decides.
        while (read_line(c, bound_ms, &line) && line != e.answered_line) {
        }
        EXPECT_EQ(e.answered_line, line);
        expect_packet(activation_complete_packet(3, "maps", "2.0", 1), "activation report");

        ASSERT_EQ(0, kill(c.pid, SIGTERM));
        expect_packet(unregister_packet(4, "maps"), "unregistration");
        // The confirmation is sent before the wait, so that the program can end its unregistration
        // and exit with 0.
        ASSERT_TRUE(server.send_bytes(unregistered_packet("maps")));
        finished f = wait_tool(c, bound_ms);
        EXPECT_EQ(0, f.exit_code) << f.err;
        test_support::remove_tree(runtime_dir);
    }
}

}  // namespace
}  // namespace tool_test
