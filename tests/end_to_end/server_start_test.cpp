// The server's start: its version and usage hint, --check-config, and a
// listening socket passed the way systemd's socket activation passes it
// (descriptor 3, LISTEN_FDS=1, LISTEN_PID of the server), in a runtime
// directory of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e_harness.h"
#include "private_var.h"

namespace {

using e2e::read_text;

class ServerStart : public testing::Test {
protected:
    void SetUp() override {
        runtime_dir_ = test_support::make_temp_dir("ab-start-run");
        scratch_ = test_support::make_temp_dir("ab-start");
        log_ = scratch_ + "/server.log";
        test_support::write_file(scratch_ + "/source/.keep", "");
        setenv("ASSET_BUNDLE_RUNTIME_DIR", runtime_dir_.c_str(), 1);
        setenv("ASSET_BUNDLE_TIME_SCALE", "0.02", 1);
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "--- server log ---\n%s", read_text(log_).c_str());
        test_support::remove_tree(runtime_dir_);
        test_support::remove_tree(scratch_);
    }
    std::vector<std::string> server_argv() const {
        return {ASSET_BUNDLE_SERVER_PATH, "--config",    "/dev/null",
                "--source",               scratch_ + "/source", "--state-dir",
                scratch_ + "/state",      "--verbose"};
    }
    std::string socket_path() const { return runtime_dir_ + "/asset_bundle_api_server"; }

    std::string status_path() const { return runtime_dir_ + "/asset_bundle_status.sock"; }

    // A socket of `type` bound at `path` (the endpoint's by default) with
    // mode 0660 (as the socket unit makes it), listening.
    int make_unit_socket(int type, std::string path = "") {
        if (path.empty()) path = socket_path();
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
        EXPECT_EQ(0, chmod(path.c_str(), 0660));
        EXPECT_EQ(0, listen(fd, 16));
        return fd;
    }

    // `fds` as the server's descriptors 3, 4, ... with the variables
    // systemd sets for them (one socket unit: one name for all).
    test_support::child_options passing(const std::vector<int> &fds) const {
        test_support::child_options o;
        o.log_path = log_;
        o.passed_fds = fds;
        o.passed_names = "asset_bundle_api_server.socket";
        return o;
    }

    // The server with the sockets `fds`, ready.
    void start_with_passed_sockets(const std::vector<int> &fds) {
        ASSERT_TRUE(server_.start(server_argv(), log_, scratch_, passing(fds))) << server_.why();
    }

    // A server with the sockets `fds` that refuses them: its wait status.
    int refused_start(const std::vector<int> &fds) {
        e2e::child refused = e2e::spawn(server_argv(), passing(fds));
        return e2e::wait_exit(refused);  // killed after the bound if it does not exit
    }

    std::string runtime_dir_, scratch_, log_;
    test_support::server_process server_;
};

TEST_F(ServerStart, version_and_a_one_line_hint_on_a_usage_error) {
    // Settings files that never end or never open are refused at once.
    std::string fifo = scratch_ + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"--version"}, 0},
        {{"--bogus"}, 2},
        {{"--socket-mode"}, 2},
        {{"--socket-mod", "0600"}, 2},
        {{"--config", "/dev/zero"}, 2},
        {{"--config", fifo}, 2}};
    for (const auto &[args, code] : cases) {
        SCOPED_TRACE(args.back());
        unlink(log_.c_str());
        std::vector<std::string> argv = server_argv();
        argv.insert(argv.end(), args.begin(), args.end());
        e2e::child server = e2e::spawn(argv, log_, false);
        int status = e2e::wait_exit(server);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(code, WEXITSTATUS(status));
        std::string text = read_text(log_);
        if (code == 0) {
            EXPECT_EQ(0u, text.rfind("asset_bundle_api_server ", 0)) << text;
            EXPECT_EQ(text.size() - 1, text.find('\n')) << "one line: " << text;
        } else {
            size_t first_end = text.find('\n');
            EXPECT_EQ("Try 'asset_bundle_api_server --help'.\n", text.substr(first_end + 1))
                << text;
        }
    }
}

// --check-config reads and checks and starts nothing: "FILE: ok" on stdout
// and exit 0, or every fault, one a line, and exit 2.
TEST_F(ServerStart, check_config_says_ok_or_each_fault_and_starts_nothing) {
    const std::string good = scratch_ + "/good.conf", bad = scratch_ + "/bad.conf",
                      gone = scratch_ + "/gone.conf";
    test_support::write_file(good, "source = " + scratch_ + "/source\nstate_dir = " + scratch_ +
                                       "/state\n");
    test_support::write_file(bad, "source = " + scratch_ + "/source\nidle_timeout = soon\n"
                                  "# a comment\nsocket_mod = 0600\n");
    test_support::write_file(gone, "source = " + scratch_ + "/gone\n");
    struct check_case {
        std::string file;
        int exit_code;
        std::string out;  // stdout and stderr
    };
    const std::vector<check_case> cases = {
        {good, 0, good + ": ok\n"},
        {bad, 2,
         bad + ":2: idle_timeout: needs a number from 0 to 86400000, not \"soon\"\n" + bad +
             ":4: unknown setting \"socket_mod\"\n"},
        {gone, 2, gone + ":1: source: the folder " + scratch_ +
                      "/gone cannot be read: No such file or directory\n"},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.file);
        unlink(log_.c_str());
        e2e::child server = e2e::spawn(
            {ASSET_BUNDLE_SERVER_PATH, "--check-config", "--config", c.file}, log_, false);
        int status = e2e::wait_exit(server);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(c.exit_code, WEXITSTATUS(status));
        EXPECT_EQ(c.out, read_text(log_));
    }
    EXPECT_EQ(access(socket_path().c_str(), F_OK), -1) << "no socket file is made";
    EXPECT_EQ(access((scratch_ + "/state").c_str(), F_OK), -1) << "no state directory is made";
}

TEST_F(ServerStart, serves_on_a_socket_passed_by_the_service_manager_and_leaves_it) {
    int unit_fd = make_unit_socket(SOCK_SEQPACKET);
    start_with_passed_sockets({unit_fd});
    EXPECT_NE(read_text(log_).find("socket passed by the service manager"), std::string::npos);

    e2e::child app =
        e2e::spawn({ASSET_BUNDLE_E2E_CLIENT_PATH}, scratch_ + "/client.log", true);
    ASSERT_TRUE(e2e::wait_line(app, "ready", nullptr));
    EXPECT_EQ("register 0", e2e::ask(app, "register demo 1 1.0 1", "register"));
    EXPECT_TRUE(e2e::wait_until(
        [&] { return read_text(log_).find("registers bundle \"demo\"") != std::string::npos; }));
    e2e::stop(app, SIGKILL);

    int status = server_.stop();
    EXPECT_TRUE(test_support::stopped_cleanly(status)) << status;
    // The socket file belongs to the socket unit: still there, mode unchanged.
    struct stat st {};
    ASSERT_EQ(0, stat(socket_path().c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    close(unit_fd);
}

TEST_F(ServerStart, refuses_a_passed_socket_that_is_not_a_seqpacket_listener) {
    int unit_fd = make_unit_socket(SOCK_STREAM);
    int status = refused_start({unit_fd});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(std::string::npos,
              read_text(log_).find("not a listening SOCK_SEQPACKET Unix socket"))
        << read_text(log_);
    close(unit_fd);
}

// The socket unit passes the status socket too; the server serves it and
// leaves its file, and refuses sockets it cannot tell apart.
TEST_F(ServerStart, serves_the_status_socket_passed_with_the_applications_one) {
    int status_fd = make_unit_socket(SOCK_SEQPACKET, status_path());
    int unit_fd = make_unit_socket(SOCK_SEQPACKET);
    start_with_passed_sockets({status_fd, unit_fd});
    int peer = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", status_path().c_str());
    ASSERT_EQ(0, connect(peer, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    ASSERT_EQ(2, send(peer, "{}", 2, 0));
    char reply[256] = {};
    timeval tv{5, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_GT(recv(peer, reply, sizeof reply - 1, 0), 0);
    EXPECT_STREQ(reply, "{\"type\":\"end\"}");
    close(peer);
    int status = server_.stop();
    EXPECT_TRUE(test_support::stopped_cleanly(status)) << status;
    struct stat st {};
    EXPECT_EQ(0, stat(status_path().c_str(), &st)) << "the unit's socket file was removed";
    close(unit_fd);

    // Two sockets that both look like the applications' one.
    unlink(socket_path().c_str());
    int first = make_unit_socket(SOCK_SEQPACKET);
    int second = make_unit_socket(SOCK_SEQPACKET, runtime_dir_ + "/other");
    status = refused_start({first, second});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(std::string::npos, read_text(log_).find("two sockets for the applications"));
    close(first);
    close(second);
    close(status_fd);
}

}  // namespace
