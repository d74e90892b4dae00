// What one client can make the server do: it never spins, grows without
// bound, loses other packets or stops serving the others, and bad settings
// stop it at start.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asset_bundle/asset_bundle_intern.h"
#include "e2e_harness.h"
#include "private_var.h"

namespace {

using test_support::count_of;

using e2e::raw_peer;
using e2e::read_text;
using e2e::wait_until;

std::vector<uint8_t> unregister_packet(const std::string &name) {
    cmdbuf msg{};
    asset_bundle_intern::gen_msg_unregister(&msg, 1, name);
    return std::vector<uint8_t>(msg.payload, msg.payload + msg.length);
}

std::vector<uint8_t> register_packet(const std::string &name, const std::string &version) {
    cmdbuf msg{};
    asset_bundle_intern::gen_msg_register(&msg, 1, name, version, 1, 0);
    return std::vector<uint8_t>(msg.payload, msg.payload + msg.length);
}

std::vector<uint8_t> check_packet() {
    cmdbuf msg{};
    asset_bundle_intern::gen_msg_check_and_download(&msg, 1);
    return std::vector<uint8_t>(msg.payload, msg.payload + msg.length);
}

std::vector<uint8_t> text_packet(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string packet_text(const std::vector<uint8_t> &packet) {
    return std::string(packet.begin(), packet.end());
}

// CPU time (user + system) of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return -1;
    std::vector<std::string> fields;
    size_t at = p + 2;
    while (at < stat.size()) {
        size_t end = stat.find(' ', at);
        if (end == std::string::npos) end = stat.size();
        fields.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    // fields[0] is field 3 (state); utime and stime are fields 14 and 15.
    if (fields.size() < 13) return -1;
    return std::stol(fields[11]) + std::stol(fields[12]);
}

long rss_kib(pid_t pid) {
    std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

size_t open_descriptors(pid_t pid) {
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return 0;
    size_t n = 0;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

class ServerBounds : public testing::Test {
protected:
    void SetUp() override {
        runtime_dir_ = test_support::make_temp_dir("ab-bounds-run");
        scratch_ = test_support::make_temp_dir("ab-bounds");
        source_ = scratch_ + "/source";
        state_dir_ = scratch_ + "/state";
        server_log_ = scratch_ + "/server.log";
        mkdir(source_.c_str(), 0755);
        setenv("ASSET_BUNDLE_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    }

    void TearDown() override {
        if (!pause_file_.empty()) unlink(pause_file_.c_str());  // a held copy ends
        if (server_.running()) {
            int status = server_.stop();
            EXPECT_TRUE(test_support::stopped_cleanly(status))
                << "the server did not stop cleanly on SIGTERM (status " << status << ")";
        }
        if (HasFailure() || getenv("E2E_SHOW_LOG"))
            std::fprintf(stderr, "--- server log ---\n%s", read_text(server_log_).c_str());
        test_support::remove_tree(runtime_dir_);
        test_support::remove_tree(scratch_);
    }

    std::vector<std::string> server_argv(const std::vector<std::string> &extra,
                                         const char *program = ASSET_BUNDLE_SERVER_PATH) const {
        std::vector<std::string> argv = {program, "--config", "/dev/null",
                                         "--source", source_, "--state-dir", state_dir_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    void start_server(const std::vector<std::string> &extra = {},
                      const char *program = ASSET_BUNDLE_SERVER_PATH) {
        ASSERT_TRUE(server_.start(server_argv(extra, program), server_log_, scratch_))
            << server_.why();
    }

    std::string socket_path() const { return runtime_dir_ + "/asset_bundle_api_server"; }
    std::string status_path() const { return runtime_dir_ + "/asset_bundle_status.sock"; }

    // A status request on a new connection is answered to its end.
    bool status_answers() {
        raw_peer peer;
        if (!peer.connect_to(status_path()) || !peer.send_bytes(text_packet("{}"))) return false;
        for (std::string reply = packet_text(peer.receive(5000)); !reply.empty();
             reply = packet_text(peer.receive(5000)))
            if (reply == "{\"type\":\"end\"}") return true;
        return false;
    }
    std::string log_text() const { return read_text(server_log_); }
    size_t log_lines() const { return count_of(log_text(), "\n"); }

    // The server answers an unregistration on a new connection.
    bool serves_a_new_client() {
        raw_peer peer;
        return peer.connect_to(socket_path()) && peer.send_bytes(unregister_packet("probe")) &&
               !peer.receive(5000).empty();
    }

    // Over `ms`: the server's share of a core in percent, and its new log
    // lines. The time passing is the measure's window, not a wait for
    // something to happen.
    void measure(int ms, double *cpu_percent, size_t *lines) {
        long hz = sysconf(_SC_CLK_TCK);
        size_t lines_before = log_lines();
        long before = cpu_ticks(server_.pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        long after = cpu_ticks(server_.pid());
        *lines = log_lines() - lines_before;
        *cpu_percent = 100.0 * static_cast<double>(after - before) / hz / (ms / 1000.0);
    }

    // Over a second, the server takes less than 5% of a core and logs
    // fewer than 30 lines.
    void expect_the_server_rests() {
        double cpu = 0;
        size_t lines = 0;
        measure(1000, &cpu, &lines);
        EXPECT_LT(cpu, 5.0);
        EXPECT_LT(lines, 30u);
    }

    std::string runtime_dir_, scratch_, source_, state_dir_, server_log_;
    std::string pause_file_;  // the hooked server holds staging while it exists
    test_support::server_process server_;
};

TEST_F(ServerBounds, a_half_closed_client_is_answered_then_disconnected_and_the_server_rests) {
    start_server();
    raw_peer peer;
    ASSERT_TRUE(peer.connect_to(socket_path()));
    ASSERT_TRUE(peer.send_bytes(unregister_packet("demo")));
    ASSERT_EQ(shutdown(peer.fd(), SHUT_WR), 0);
    EXPECT_FALSE(peer.receive().empty()) << "the packet sent before the shutdown was lost";
    EXPECT_TRUE(peer.closed_by_peer());
    expect_the_server_rests();
    EXPECT_TRUE(serves_a_new_client());
}

// A registered process that connects and disconnects over and over is
// waited for once, not once per disconnection: each wait looks at the
// process five times a second until it returns or the grace ends.
TEST_F(ServerBounds, a_process_that_reconnects_without_end_is_waited_for_once) {
    start_server();
    raw_peer peer;
    ASSERT_TRUE(peer.connect_to(socket_path()));
    ASSERT_TRUE(peer.send_bytes(register_packet("demo", "1.0")));
    ASSERT_TRUE(peer.send_bytes(unregister_packet("fence")));
    ASSERT_FALSE(peer.receive().empty());
    // Each connection is answered before it closes: the server has seen
    // every one of them come and go.
    for (int i = 0; i <= 3000; ++i) {
        ASSERT_TRUE(peer.connect_to(socket_path()));
        ASSERT_TRUE(peer.send_bytes(unregister_packet("fence")));
        ASSERT_FALSE(peer.receive().empty());
        peer.close_connection();
    }
    double cpu = 0;
    size_t lines = 0;
    measure(1000, &cpu, &lines);
    EXPECT_LT(cpu, 5.0);
    EXPECT_TRUE(serves_a_new_client());
}

TEST_F(ServerBounds, at_the_descriptor_limit_the_excess_is_closed_without_spinning) {
    start_server();  // 108 connections stay within the limit per user
    // A few descriptors above those it holds now: most connections below
    // find none.
    rlimit limit{open_descriptors(server_.pid()) + 8, open_descriptors(server_.pid()) + 8};
    ASSERT_EQ(prlimit(server_.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    std::deque<raw_peer> held(8);
    for (raw_peer &p : held) ASSERT_TRUE(p.connect_to(socket_path()));
    ASSERT_TRUE(wait_until([&] { return open_descriptors(server_.pid()) >= limit.rlim_cur - 1; }));
    std::deque<raw_peer> excess(100);
    for (raw_peer &p : excess) p.connect_to(socket_path(), true);  // some find the backlog full
    double cpu = 0;
    size_t lines = 0;
    measure(1500, &cpu, &lines);
    EXPECT_LT(cpu, 5.0);
    EXPECT_LT(lines, 30u);
    EXPECT_EQ(count_of(log_text(), "out of file descriptors"), 1u);
    held.clear();
    excess.clear();
    EXPECT_TRUE(wait_until([&] { return serves_a_new_client(); }));
}

TEST_F(ServerBounds, a_client_that_never_reads_is_disconnected_once_its_replies_pass_the_limit) {
    start_server({"--outbox-limit", "65536"});
    raw_peer flooder;
    ASSERT_TRUE(flooder.connect_to(socket_path()));
    std::vector<uint8_t> packet = unregister_packet("demo");
    long rss_before = rss_kib(server_.pid());
    size_t sent = 0;
    while (sent < 200000 && flooder.send_bytes(packet)) ++sent;
    EXPECT_LT(sent, 200000u) << "the server kept taking requests from a client that never reads";
    EXPECT_TRUE(flooder.closed_by_peer());
    EXPECT_LT(rss_kib(server_.pid()) - rss_before, 16 * 1024);
    EXPECT_EQ(count_of(log_text(), "does not read its replies"), 1u);
    EXPECT_TRUE(serves_a_new_client());
}

TEST_F(ServerBounds, packets_queued_before_a_failed_send_are_still_handled) {
    start_server();
    raw_peer peer;
    ASSERT_TRUE(peer.connect_to(socket_path()));
    // Sent while the server is stopped, and the connection closed: the
    // reply to the first fails with EPIPE, the registration behind it must
    // still count.
    ASSERT_EQ(kill(server_.pid(), SIGSTOP), 0);
    ASSERT_TRUE(peer.send_bytes(unregister_packet("demo")));
    ASSERT_TRUE(peer.send_bytes(register_packet("demo", "1.0")));
    peer.close_connection();
    ASSERT_EQ(kill(server_.pid(), SIGCONT), 0);
    EXPECT_TRUE(wait_until([&] {
        return read_text(state_dir_ + "/registrations").find("=demo =") != std::string::npos;
    })) << "the registration queued behind the failed reply was lost";
}

TEST_F(ServerBounds, one_user_cannot_hold_more_connections_than_the_limit) {
    start_server({"--max-connections-per-uid", "3"});
    std::deque<raw_peer> peers(4);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(peers[i].connect_to(socket_path()));
        ASSERT_TRUE(peers[i].send_bytes(unregister_packet("demo")));
        ASSERT_FALSE(peers[i].receive().empty());
    }
    ASSERT_TRUE(peers[3].connect_to(socket_path()));
    EXPECT_TRUE(peers[3].closed_by_peer());
    peers[0].close_connection();
    EXPECT_TRUE(wait_until([&] { return serves_a_new_client(); }));
}

TEST_F(ServerBounds, an_idle_connection_is_closed_unless_it_holds_a_registration) {
    start_server({"--idle-timeout", "200"});
    raw_peer idle, registered;
    ASSERT_TRUE(idle.connect_to(socket_path()));
    ASSERT_TRUE(registered.connect_to(socket_path()));
    ASSERT_TRUE(registered.send_bytes(register_packet("demo", "1.0")));
    EXPECT_TRUE(idle.closed_by_peer());
    // A connection that comes after the registered one's last packet is
    // closed once idle for the timeout: by then the registered one has been
    // idle for longer. It is another process's: the newest connection of a
    // process that holds registrations is never idle.
    pid_t other = fork();
    if (other == 0) {
        raw_peer later;
        _exit(later.connect_to(socket_path()) && later.closed_by_peer() ? 0 : 1);
    }
    int status = -1;
    waitpid(other, &status, 0);
    EXPECT_EQ(test_support::exit_code(status), 0) << "the later idle connection was not closed";
    ASSERT_TRUE(registered.send_bytes(unregister_packet("other")));
    EXPECT_FALSE(registered.receive().empty()) << "a connection with a registration timed out";
}

TEST_F(ServerBounds, registrations_past_the_limit_of_a_process_are_refused_without_a_reply) {
    start_server({"--max-registrations-per-process", "2"});
    raw_peer peer;
    ASSERT_TRUE(peer.connect_to(socket_path()));
    for (const char *name : {"one", "two", "three"})
        ASSERT_TRUE(peer.send_bytes(register_packet(name, "1.0")));
    // Registering a held bundle again replaces it and is no new one.
    ASSERT_TRUE(peer.send_bytes(register_packet("two", "1.1")));
    ASSERT_TRUE(peer.send_bytes(unregister_packet("fence")));
    ASSERT_FALSE(peer.receive().empty());
    std::string state;
    EXPECT_TRUE(wait_until([&] {
        state = read_text(state_dir_ + "/registrations");
        return state.find("=one =") != std::string::npos &&
               state.find("=two =") != std::string::npos;
    })) << state;
    EXPECT_EQ(state.find("=three ="), std::string::npos) << state;
    EXPECT_EQ(count_of(log_text(), "bundle \"three\" refused"), 1u);
    // The only reply was the one to the unregistration.
    EXPECT_TRUE(peer.receive(100).empty());
}

TEST_F(ServerBounds, the_log_lines_one_client_causes_are_rate_limited) {
    start_server();
    raw_peer peer;
    ASSERT_TRUE(peer.connect_to(socket_path()));
    const std::vector<uint8_t> junk = {0x00, 1, 2, 3};
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(peer.send_bytes(junk));
    ASSERT_TRUE(peer.send_bytes(unregister_packet("fence")));
    ASSERT_FALSE(peer.receive().empty());
    std::string log = log_text();
    EXPECT_LT(count_of(log, "malformed packet"), 400u);
    peer.close_connection();
    EXPECT_TRUE(wait_until([&] { return log_text().find("were dropped") != std::string::npos; }));
}

// What the staging worker logs for a check (here: a source version it
// refuses) is rate-limited too: a client that sends checks without end
// cannot flood the log through it.
TEST_F(ServerBounds, the_log_lines_that_checks_cause_on_the_staging_worker_are_rate_limited) {
    test_support::write_file(source_ + "/demo/2.0/asset_bundle.mf", "content_version: 2.0\n");
    start_server();
    raw_peer peer;
    ASSERT_TRUE(peer.connect_to(socket_path()));
    ASSERT_TRUE(peer.send_bytes(register_packet("demo", "1.0")));
    const std::vector<uint8_t> check = check_packet();
    // Checks without end for two seconds, each round answered before the
    // next: one always waits for the worker, which thus runs job after job.
    for (const int64_t end = e2e::now_ms() + 2000; e2e::now_ms() < end;) {
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.send_bytes(check));
        ASSERT_TRUE(peer.send_bytes(unregister_packet("fence")));
        ASSERT_FALSE(peer.receive().empty());
    }
    size_t refused = count_of(log_text(), "refused: its manifest states no valid type_version");
    EXPECT_GT(refused, 0u);
    EXPECT_LT(refused, 400u);
}

TEST_F(ServerBounds, others_are_served_while_a_version_is_staged_and_checks_wait_for_it) {
    test_support::write_file(source_ + "/demo/2.0/asset_bundle.mf",
                             "content_version: 2.0\ntype_version: 1\ntype_id: e2e.sample\n");
    test_support::write_file(source_ + "/demo/2.0/data/payload.txt", "demo 2.0\n");
    pause_file_ = scratch_ + "/pause-staging";
    test_support::write_file(pause_file_, "");
    setenv("ASSET_BUNDLE_TEST_PAUSE_STAGING", pause_file_.c_str(), 1);
    start_server({"--verbose"}, ASSET_BUNDLE_HOOKED_SERVER_PATH);
    unsetenv("ASSET_BUNDLE_TEST_PAUSE_STAGING");
    // Both are this process: notifications go out on its newest connection.
    raw_peer other, app;
    ASSERT_TRUE(other.connect_to(socket_path()));
    ASSERT_TRUE(app.connect_to(socket_path()));
    ASSERT_TRUE(app.send_bytes(register_packet("demo", "1.0")));
    ASSERT_TRUE(app.send_bytes(check_packet()));
    ASSERT_TRUE(wait_until([&] {
        return log_text().find("check and download: 1 registration") != std::string::npos;
    }));
    // The worker has the check's job (and holds it): the other client is
    // answered, and its checks wait.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(other.send_bytes(unregister_packet("other")));
        EXPECT_FALSE(other.receive(2000).empty()) << "no answer while a version is staged";
        ASSERT_TRUE(other.send_bytes(check_packet()));
    }
    EXPECT_TRUE(app.receive(100).empty()) << "told of a version before it was staged";
    unlink(pause_file_.c_str());
    EXPECT_FALSE(app.receive().empty()) << "not told of the staged version";
    EXPECT_TRUE(e2e::exists("/var/asset_bundle/demo/versions/2.0/data/payload.txt"));
    // The three checks that waited were served once, after the copy.
    EXPECT_TRUE(wait_until(
        [&] { return count_of(log_text(), "check and download: 1 registration") == 2; }));
    EXPECT_EQ(count_of(log_text(), "waits for the staging under way"), 3u);
}

// Every byte from a status client is hostile: a request past the bound is
// dropped, garbage is answered with an error, and the connection goes on
// serving; a client that shuts its side is answered and then closed, and
// the server rests.
TEST_F(ServerBounds, a_status_client_sending_garbage_or_too_much_is_refused_and_served_on) {
    start_server();
    raw_peer peer;
    ASSERT_TRUE(peer.connect_to(status_path()));
    ASSERT_TRUE(peer.send_bytes(text_packet("{\"bundle\":\"" + std::string(3000, 'a') + "\"}")));
    for (const char *garbage : {"{\"follow\":", "\xff\xfe", "[]", "{\"bundle\":\"../x\"}", ""}) {
        SCOPED_TRACE(garbage);
        ASSERT_TRUE(peer.send_bytes(text_packet(garbage)));
        EXPECT_EQ(packet_text(peer.receive()).rfind("{\"type\":\"error\",\"error\":\"bad_request\"", 0),
                  0u);
    }
    ASSERT_TRUE(peer.send_bytes(text_packet("{}")));
    EXPECT_EQ(packet_text(peer.receive()), "{\"type\":\"end\"}");
    EXPECT_EQ(count_of(log_text(), "more than a message holds"), 1u);

    raw_peer half;
    ASSERT_TRUE(half.connect_to(status_path()));
    ASSERT_TRUE(half.send_bytes(text_packet("{\"follow\":true}")));
    ASSERT_EQ(shutdown(half.fd(), SHUT_WR), 0);
    EXPECT_EQ(packet_text(half.receive()), "{\"type\":\"end\"}");
    EXPECT_TRUE(half.closed_by_peer());
    expect_the_server_rests();
    EXPECT_TRUE(status_answers());
}

// Eight users hold every slot of the status socket that users other than
// root have, four followers each: a fifth follower of one of them and a
// ninth user are turned away, root's own request (the tool's) is answered,
// and so are the applications.
TEST_F(ServerBounds, root_finds_a_status_slot_while_other_users_hold_all_of_theirs) {
    chmod(runtime_dir_.c_str(), 0755);
    start_server({"--socket-mode", "0666"});
    std::deque<raw_peer> followers(32);
    raw_peer fifth, ninth_user;
    for (size_t i = 0; i < followers.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(followers[i].connect_as(status_path(), static_cast<uid_t>(2000 + i / 4)));
        ASSERT_TRUE(followers[i].send_bytes(text_packet("{\"follow\":true}")));
        ASSERT_EQ(packet_text(followers[i].receive()), "{\"type\":\"end\"}");
        if (i != 3) continue;
        ASSERT_TRUE(fifth.connect_as(status_path(), 2000));
        EXPECT_TRUE(fifth.closed_by_peer());
    }
    ASSERT_TRUE(ninth_user.connect_as(status_path(), 2008));
    EXPECT_TRUE(ninth_user.closed_by_peer());
    EXPECT_EQ(count_of(log_text(), "the status socket: uid 2000 has 4 connections"), 1u);
    EXPECT_EQ(count_of(log_text(), "32 connections of users other than root are open"), 1u);

    e2e::child tool = e2e::spawn({ASSET_BUNDLE_TOOL_PATH, "status"}, server_log_, false);
    int status = e2e::wait_exit(tool);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(serves_a_new_client());
    // A slot that is given up is taken again.
    followers[0].close_connection();
    EXPECT_TRUE(wait_until([&] {
        raw_peer again;
        return again.connect_as(status_path(), 2008) &&
               again.send_bytes(text_packet("{}")) &&
               packet_text(again.receive()) == "{\"type\":\"end\"}";
    }));
}

// Past its rate a user's requests wait their turn, in order, and are all
// answered; another user is answered at once meanwhile.
TEST_F(ServerBounds, status_requests_past_a_users_rate_wait_their_turn) {
    chmod(runtime_dir_.c_str(), 0755);
    start_server({"--socket-mode", "0666", "--status-request-rate", "2"});
    std::deque<raw_peer> root(6);
    const int64_t began = e2e::now_ms();
    for (raw_peer &peer : root) {
        ASSERT_TRUE(peer.connect_to(status_path()));
        ASSERT_TRUE(peer.send_bytes(text_packet("{}")));
    }
    raw_peer other;
    ASSERT_TRUE(other.connect_as(status_path(), 2000));
    ASSERT_TRUE(other.send_bytes(text_packet("{}")));
    size_t answered = 0;
    auto take_answers = [&] {
        for (raw_peer &peer : root) {
            pollfd ready{peer.fd(), POLLIN, 0};
            if (poll(&ready, 1, 0) > 0 && packet_text(peer.receive(1)) == "{\"type\":\"end\"}")
                ++answered;
        }
        return answered == root.size();
    };
    EXPECT_EQ(packet_text(other.receive()), "{\"type\":\"end\"}");
    take_answers();
    EXPECT_LT(answered, root.size()) << "root's requests did not wait";
    // Two at once, then one each half second: the last after 2 s.
    EXPECT_TRUE(wait_until(take_answers));
    EXPECT_GE(e2e::now_ms() - began, 1900);
}

// A follower that never reads while thousands of bundles come and go: what
// the server keeps for it stays bounded (changes are folded into the newest
// view, removals it missed are forgotten), it is not dropped (here without
// the timeout for unread replies), and once it reads it is brought to the
// present.
TEST_F(ServerBounds, a_status_follower_that_never_reads_costs_a_bounded_amount) {
    // Under AddressSanitizer freed blocks wait in its quarantine, which the
    // RSS would count as kept; here they go back at once (no effect on a
    // plain build).
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("quarantine_size_mb=0").c_str(),
           1);
    start_server({"--status-read-timeout", "0"});
    if (asan.empty()) unsetenv("ASAN_OPTIONS");
    else setenv("ASAN_OPTIONS", asan.c_str(), 1);
    raw_peer app;
    ASSERT_TRUE(app.connect_to(socket_path()));
    // Three rounds of 2000 bundles that come and go: with a follower or not.
    auto churn = [&](const std::string &tag) {
        for (int round = 0; round < 3; ++round) {
            const std::string prefix = tag + std::to_string(round) + "-";
            for (int i = 0; i < 2000; ++i)
                ASSERT_TRUE(app.send_bytes(register_packet(prefix + std::to_string(i), "1.0")));
            ASSERT_TRUE(app.send_bytes(unregister_packet("fence")));
            ASSERT_FALSE(app.receive().empty());
            // A status request makes the views anew and tells the follower
            // (which does not read) what changed.
            ASSERT_TRUE(status_answers());
            for (int i = 0; i < 2000; ++i)
                ASSERT_TRUE(app.send_bytes(unregister_packet(prefix + std::to_string(i))));
            for (int i = 0; i < 2000; ++i) ASSERT_FALSE(app.receive().empty());
            ASSERT_TRUE(status_answers());
        }
    };
    // The floor: what the churn alone costs (in the allocator, the journal).
    long rss_start = rss_kib(server_.pid());
    churn("alone");
    long alone = rss_kib(server_.pid()) - rss_start;
    raw_peer follower;
    ASSERT_TRUE(follower.connect_to(status_path()));
    ASSERT_TRUE(follower.send_bytes(text_packet("{\"follow\":true}")));
    long rss_before = rss_kib(server_.pid());
    churn("followed");
    ASSERT_TRUE(app.send_bytes(register_packet("final", "1.0")));
    long followed = rss_kib(server_.pid()) - rss_before;
    EXPECT_LT(followed, alone + 8 * 1024)
        << "the churn grew the server by " << alone << " KiB alone, by " << followed
        << " KiB with a follower that never reads";
    // It reads now: it is told of the present, in far fewer packets than
    // the 12000 changes.
    std::map<std::string, bool> present;
    size_t packets = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            for (std::string reply = packet_text(follower.receive(300)); !reply.empty();
                 reply = packet_text(follower.receive(300))) {
                ++packets;
                if (reply == "{\"type\":\"reset\"}") present.clear();
                size_t at = reply.find("\"bundle\":\"");
                if (at == std::string::npos) continue;
                std::string name = reply.substr(at + 10, reply.find('"', at + 10) - at - 10);
                bool removed = reply.rfind("{\"type\":\"removed\"", 0) == 0;
                if (removed) present.erase(name);
                else present[name] = true;
            }
            return present.size() == 1 && present.count("final") == 1;
        },
        10000))
        << present.size() << " bundles shown";
    EXPECT_LT(packets, 6000u);
}

// A follower that reads none of its replies is disconnected after the
// timeout for unread replies; one that reads them, and one that has nothing
// to read, stay.
TEST_F(ServerBounds, a_status_follower_that_reads_none_of_its_replies_is_disconnected) {
    start_server({"--status-read-timeout", "1000"});
    raw_peer never, reader, quiet, app;
    ASSERT_TRUE(app.connect_to(socket_path()));
    for (raw_peer *follower : {&never, &reader})
        ASSERT_TRUE(follower->connect_to(status_path()) &&
                    follower->send_bytes(text_packet("{\"follow\":true}")));
    ASSERT_TRUE(quiet.connect_to(status_path()) &&
                quiet.send_bytes(text_packet("{\"bundle\":\"quiet\",\"follow\":true}")));
    ASSERT_EQ(packet_text(reader.receive()), "{\"type\":\"end\"}");
    for (int packets = 0; packets < 2; ++packets) ASSERT_FALSE(quiet.receive().empty());
    const std::string line = "has read none of its replies for 1000 ms; disconnected";
    int registered = 0;
    EXPECT_TRUE(wait_until([&] {
        // Changes keep coming; the reader takes each.
        if (registered < 200 &&
            !app.send_bytes(register_packet("b" + std::to_string(registered++), "1")))
            return false;
        for (pollfd ready{reader.fd(), POLLIN, 0}; poll(&ready, 1, 0) > 0;)
            if (reader.receive(1).empty()) return true;  // hung up: the checks below say so
        return count_of(log_text(), line) != 0;
    }));
    // Closed with its replies unread (read them here, and the reader would
    // wait meanwhile).
    EXPECT_TRUE(wait_until([&] {
        pollfd hung_up{never.fd(), 0, 0};
        return poll(&hung_up, 1, 0) == 1 && (hung_up.revents & POLLHUP) != 0;
    }));
    for (raw_peer *stays : {&reader, &quiet}) {
        ASSERT_TRUE(stays->send_bytes(text_packet("{\"bundle\":\"quiet\"}")));
        EXPECT_TRUE(wait_until([&] { return packet_text(stays->receive(100)) == "{\"type\":\"end\"}"; }));
    }
    EXPECT_EQ(count_of(log_text(), line), 1u);
}

// A follower that reads all along, but fewer replies than come meanwhile,
// is no follower that reads none: its socket holds more at each look of the
// server, yet the peer keeps taking replies. The changes come at a pace
// (a load shape, not a wait for something): two a step, one reply read.
TEST_F(ServerBounds, a_status_follower_that_reads_slower_than_changes_come_stays) {
    start_server({"--status-read-timeout", "1000"});
    raw_peer app, reader;
    ASSERT_TRUE(app.connect_to(socket_path()));
    ASSERT_TRUE(reader.connect_to(status_path()) &&
                reader.send_bytes(text_packet("{\"follow\":true}")));
    ASSERT_EQ(packet_text(reader.receive()), "{\"type\":\"end\"}");
    const int64_t start = test_support::now_ms();
    int step = 0;
    for (int64_t next = start; test_support::now_ms() - start < 2000; next += 10, ++step) {
        for (int k = 0; k < 2; ++k)
            ASSERT_TRUE(app.send_bytes(
                register_packet("b" + std::to_string(step) + "-" + std::to_string(k), "1")));
        // Its answer comes once both registrations were handled.
        ASSERT_TRUE(app.send_bytes(unregister_packet("fence")));
        ASSERT_FALSE(app.receive().empty());
        ASSERT_FALSE(reader.receive().empty()) << "disconnected after " << step << " steps";
        wait_until([&] { return test_support::now_ms() >= next; });
    }
    EXPECT_EQ(count_of(log_text(), "has read none of its replies"), 0u) << step << " steps";
}

// Settings that cannot work stop the server at once with a message.
TEST_F(ServerBounds, unusable_folders_stop_the_server_at_start) {
    std::string plain_file = scratch_ + "/plain";
    test_support::write_file(plain_file, "not a directory\n");
    struct bad_start {
        const char *what;
        std::vector<std::string> args;  // after the fixture's
        std::string runtime_dir;
        const char *message;
    };
    const std::vector<bad_start> cases = {
        {"missing source", {"--source", scratch_ + "/nonexistent"}, runtime_dir_,
         "content source"},
        {"source is a file", {"--source", plain_file}, runtime_dir_, "content source"},
        {"state dir is a file", {"--state-dir", plain_file}, runtime_dir_, "state directory"},
        {"runtime dir is a file", {}, plain_file, "runtime directory"},
    };
    for (const bad_start &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("ASSET_BUNDLE_RUNTIME_DIR", c.runtime_dir.c_str(), 1);
        size_t before = log_text().size();
        e2e::child server = e2e::spawn(server_argv(c.args), server_log_, false);
        int status = e2e::wait_exit(server, 10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "status " << status;
        std::string said = log_text().substr(before);
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
    setenv("ASSET_BUNDLE_RUNTIME_DIR", runtime_dir_.c_str(), 1);
}

}  // namespace
