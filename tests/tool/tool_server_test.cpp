// check and watch against a stand-in server on a Unix socket in a
// per-test runtime directory. The library's retry timers are scaled down so
// that every wait stays short.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "packets.h"
#include "private_var.h"
#include "seqpacket_peer.h"
#include "tool_process.h"

namespace tool_test {
namespace {

constexpr int bound_ms = 5000;  // upper bound of every wait; none is expected to take long

// A packet with its sequence number (bytes 6 to 9, after the type) zeroed,
// for requests whose number depends on how many attempts went before.
packet without_sequence(packet p) {
    for (size_t i = 6; i < 10 && i < p.size(); ++i) p[i] = 0;
    return p;
}

class ToolWithServer : public testing::Test {
protected:
    void SetUp() override {
        runtime_dir = test_support::make_temp_dir("asset-bundle-tool");
        server = std::make_unique<test_support::seqpacket_peer>(runtime_dir +
                                                                "/asset_bundle_api_server");
    }
    void TearDown() override {
        server.reset();
        test_support::remove_tree(runtime_dir);
    }
    // 0.01: the 6 s check retry comes every 60 ms, the 8 s registration retry every 80 ms.
    environment env() const {
        return {{"ASSET_BUNDLE_RUNTIME_DIR", runtime_dir}, {"ASSET_BUNDLE_TIME_SCALE", "0.01"}};
    }
    void listen() { ASSERT_TRUE(server->listen()); }
    void accept_tool() { ASSERT_TRUE(server->accept(bound_ms)) << "no connection"; }
    packet next_packet() {
        packet p;
        EXPECT_TRUE(server->receive(p, bound_ms)) << "no packet from the tool";
        return p;
    }
    void send(const packet &p) { ASSERT_TRUE(server->send_bytes(p)); }

    std::string runtime_dir;
    std::unique_ptr<test_support::seqpacket_peer> server;  // the stand-in server
};

TEST_F(ToolWithServer, check_without_a_server_times_out_with_exit_4) {
    finished f = run_tool({"check", "--timeout", "0.3"}, env());
    EXPECT_EQ(4, f.exit_code) << f.err;
    EXPECT_NE(std::string::npos, f.err.find("not delivered")) << f.err;
    EXPECT_EQ("", f.out);
}

TEST_F(ToolWithServer, check_delivered_at_once_exits_0_and_sends_check_and_download) {
    listen();
    finished f = run_tool({"check", "--json"}, env());
    EXPECT_EQ(0, f.exit_code) << f.err;
    EXPECT_EQ("{\"delivered\":true}\n", f.out);
    accept_tool();
    packet p = next_packet();
    ASSERT_EQ(14u, p.size()) << hex(p);
    EXPECT_EQ(check_and_download_packet(1), p) << hex(p);
}

TEST_F(ToolWithServer, check_says_after_a_second_that_it_waits_for_the_server) {
    finished f = run_tool({"check", "--timeout", "1.3"}, env());
    EXPECT_EQ(4, f.exit_code) << f.err;
    EXPECT_NE(std::string::npos, f.err.find("check: waiting for the server at '" + runtime_dir +
                                            "/asset_bundle_api_server'"))
        << f.err;
}

// A closed stdout or stderr must not become the server's socket: the
// server gets the request and nothing else, and a closed stdout is a
// stdout that cannot be written (exit 5).
TEST_F(ToolWithServer, check_with_a_closed_standard_descriptor_sends_only_its_request) {
    listen();
    for (auto [closed_fd, exit_code] : {std::pair{1, 5}, std::pair{2, 0}, std::pair{0, 0}}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed_fd) + " closed");
        child c = start_tool({"check"}, env(), closed_fd);
        accept_tool();
        EXPECT_EQ(check_and_download_packet(1), next_packet());
        finished f = wait_tool(c, bound_ms);
        EXPECT_EQ(exit_code, f.exit_code) << f.err;
        // The tool has ended: whatever it wrote to the socket is there.
        packet extra;
        EXPECT_FALSE(server->receive(extra, 0)) << "the tool's text reached the socket: "
                                                << hex(extra);
    }
}

TEST_F(ToolWithServer, check_waits_for_the_retry_when_the_server_comes_up_late) {
    child c = start_tool({"check", "--timeout", "5"}, env());
    // The first attempt has failed (no socket file yet) once it says so.
    ASSERT_TRUE(test_support::wait_stderr(c, "check: waiting for the server", bound_ms));
    listen();
    accept_tool();
    packet p = next_packet();
    // A retried request carries a later sequence number; the rest is the same.
    ASSERT_EQ(14u, p.size()) << hex(p);
    EXPECT_EQ(without_sequence(check_and_download_packet(1)), without_sequence(p));
    finished f = wait_tool(c, bound_ms);
    EXPECT_EQ(0, f.exit_code) << f.err;
    EXPECT_EQ("check-and-download request delivered\n", f.out);
}

struct watch_case {
    const char *name;
    std::vector<std::string> options;  // after "watch maps 3 ... --once"
    std::vector<std::string> lines;    // stdout, in order
    uint32_t reported;                 // activation sent to the server
};

// Names the case in test names instead of a byte dump.
void PrintTo(const watch_case &c, std::ostream *os) { *os << c.name; }

class ToolWatch : public ToolWithServer, public testing::WithParamInterface<watch_case> {};

// The full exchange of one watch: register, one new-content message, its
// answer, and the unregistration the server confirms.
TEST_P(ToolWatch, answers_new_content_and_unregisters) {
    const watch_case &wc = GetParam();
    listen();
    std::vector<std::string> args = {"watch",   "maps",   "3", "--content-version", "1.0",
                                     "--opaque", "70000", "--once"};
    args.insert(args.end(), wc.options.begin(), wc.options.end());
    child c = start_tool(args, env());
    accept_tool();
    EXPECT_EQ(register_packet(1, "maps", "1.0", 3, 70000), next_packet());

    send(new_content_packet("maps", "/first path", "/b", true, "2.0"));
    for (const std::string &expected : wc.lines) {
        std::string line;
        EXPECT_TRUE(read_line(c, bound_ms, &line)) << "missing: " << expected;
        EXPECT_EQ(expected, line);
    }
    // A deferred answer sends nothing at first: the next packet is the report.
    packet answer = next_packet();
    EXPECT_EQ(activation_complete_packet(2, "maps", "2.0", wc.reported), answer) << hex(answer);
    ASSERT_GE(answer.size(), 5u);
    EXPECT_EQ(packet({0, 0, 0, 0, uint8_t(wc.reported)}), packet(answer.end() - 5, answer.end()));

    EXPECT_EQ(unregister_packet(3, "maps"), next_packet());
    send(unregistered_packet("maps"));
    finished f = wait_tool(c, bound_ms);
    EXPECT_EQ(0, f.exit_code) << f.err;
    EXPECT_EQ("", f.out);
}

const std::string text_event =
    "new-content bundle=maps first_path=\"/first path\" second_path=/b flag=true "
    "content_version=2.0 answer=";
const std::string json_event =
    "{\"event\":\"new_content\",\"bundle\":\"maps\",\"first_path\":\"/first path\","
    "\"second_path\":\"/b\",\"flag\":true,\"content_version\":\"2.0\",\"answer\":";

INSTANTIATE_TEST_SUITE_P(
    Answers, ToolWatch,
    testing::Values(
        watch_case{"default_activates", {}, {text_event + "1"}, 1},
        watch_case{"not_activated", {"--activate", "0"}, {text_event + "0"}, 0},
        watch_case{"json_second_kind", {"--activate=2", "--json"}, {json_event + "2}"}, 2},
        watch_case{"deferred",
                   {"--activate", "defer", "--defer-seconds", "0.1"},
                   {text_event + "deferred",
                    "activation-complete bundle=maps content_version=2.0 activation=1"},
                   1},
        watch_case{"deferred_json",
                   {"--json", "--activate", "defer", "--defer-seconds", "0"},
                   {json_event + "\"deferred\"}",
                    "{\"event\":\"activation_complete\",\"bundle\":\"maps\","
                    "\"content_version\":\"2.0\",\"activation\":1}"},
                   1}),
    [](const testing::TestParamInfo<watch_case> &info) { return std::string(info.param.name); });

TEST_F(ToolWithServer, watch_ends_on_sigint_and_sigterm_by_unregistering) {
    listen();
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        child c = start_tool({"watch", "maps", "3"}, env());
        accept_tool();
        EXPECT_EQ(register_packet(1, "maps", "", 3, 0), next_packet());
        // Events keep being answered until the signal.
        send(new_content_packet("maps", "/a", "", false, "9"));
        std::string line;
        EXPECT_TRUE(read_line(c, bound_ms, &line));
        EXPECT_EQ("new-content bundle=maps first_path=/a second_path=\"\" flag=false "
                  "content_version=9 answer=1",
                  line);
        EXPECT_EQ(activation_complete_packet(2, "maps", "9", 1), next_packet());

        ASSERT_EQ(0, kill(c.pid, sig));
        EXPECT_EQ(unregister_packet(3, "maps"), next_packet());
        send(unregistered_packet("maps"));
        finished f = wait_tool(c, bound_ms);
        EXPECT_EQ(0, f.exit_code) << f.err;
    }
}

TEST_F(ToolWithServer, watch_says_whether_its_registration_went_out_or_waits_for_a_retry) {
    child c = start_tool({"watch", "maps", "3"}, env());
    // The first attempt has failed (no socket file yet) once it says so.
    ASSERT_TRUE(test_support::wait_stderr(c, "did not take the registration yet", bound_ms));
    listen();
    accept_tool();
    EXPECT_EQ(without_sequence(register_packet(1, "maps", "", 3, 0)),
              without_sequence(next_packet()));
    ASSERT_EQ(0, kill(c.pid, SIGTERM));
    EXPECT_EQ(without_sequence(unregister_packet(1, "maps")), without_sequence(next_packet()));
    send(unregistered_packet("maps"));
    finished late = wait_tool(c, bound_ms);
    EXPECT_EQ(0, late.exit_code);
    size_t pending = late.err.find("did not take the registration yet; the library retries it");
    size_t sent = late.err.find("watch: registration handed to the server's socket");
    EXPECT_NE(std::string::npos, pending) << late.err;
    EXPECT_NE(std::string::npos, sent) << late.err;
    EXPECT_LT(pending, sent) << late.err;

    server->close_connection();
    c = start_tool({"watch", "maps", "3"}, env());
    accept_tool();
    EXPECT_EQ(register_packet(1, "maps", "", 3, 0), next_packet());
    ASSERT_EQ(0, kill(c.pid, SIGTERM));
    EXPECT_EQ(unregister_packet(2, "maps"), next_packet());
    send(unregistered_packet("maps"));
    finished at_once = wait_tool(c, bound_ms);
    EXPECT_NE(std::string::npos,
              at_once.err.find("for type version 3; registration handed to the server's socket"))
        << at_once.err;
    EXPECT_EQ(std::string::npos, at_once.err.find("retries")) << at_once.err;
}

TEST_F(ToolWithServer, watch_registers_the_version_of_the_manifest_behind_asset_path) {
    test_support::write_file("/var/asset_bundle/maps/asset_bundle.mf",
                             "content_version: 4.2\ntype_version: 3\n");
    listen();
    child c = start_tool({"watch", "maps", "3", "--asset-path", "/var/asset_bundle/maps/active",
                          "--opaque", "5"},
                         env());
    accept_tool();
    EXPECT_EQ(register_packet(1, "maps", "4.2", 3, 5), next_packet());
    ASSERT_EQ(0, kill(c.pid, SIGTERM));
    EXPECT_EQ(unregister_packet(2, "maps"), next_packet());
    send(unregistered_packet("maps"));
    EXPECT_EQ(0, wait_tool(c, bound_ms).exit_code);
}

}  // namespace
}  // namespace tool_test
