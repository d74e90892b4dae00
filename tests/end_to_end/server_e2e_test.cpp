// The server and applications together: the real Linux platform, the real
// library in the test clients (e2e_client) and the real server, all inside
// the test's private /var, with a runtime directory of the test's own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asset_bundle/asset_bundle_intern.h"
#include "e2e_harness.h"
#include "foreign_client.h"
#include "other_user.h"
#include "private_var.h"
#include "base/percent_text.h"

namespace {

using test_support::count_of;

using e2e::ask;
using e2e::child;
using e2e::exists;
using e2e::read_text;
using e2e::wait_line;
using e2e::wait_until;

const std::string var_area = "/var/asset_bundle";
const std::string internal_area = "/var/VodeviviVevazoda/VELKO/asset_bundle";

using e2e::manifest_text;

class ServerE2e : public testing::Test {
protected:
    void SetUp() override {
        runtime_dir_ = test_support::make_temp_dir("ab-e2e-run");
        scratch_ = test_support::make_temp_dir("ab-e2e");
        source_ = scratch_ + "/source";
        state_dir_ = scratch_ + "/state";
        server_log_ = scratch_ + "/server.log";
        mkdir(source_.c_str(), 0755);  // the server refuses to start without it
        setenv("ASSET_BUNDLE_RUNTIME_DIR", runtime_dir_.c_str(), 1);
        // Retries of the library and reconnections of the platform in
        // tens of milliseconds instead of seconds.
        setenv("ASSET_BUNDLE_TIME_SCALE", "0.02", 1);
    }

    void TearDown() override {
        for (child &c : clients_) e2e::stop(c, SIGKILL);
        if (server_.running()) {
            int status = server_.stop();
            EXPECT_TRUE(test_support::stopped_cleanly(status))
                << "the server did not stop cleanly on SIGTERM (status " << status << ")";
        }
        if (HasFailure() || getenv("E2E_SHOW_LOG"))
            std::fprintf(stderr, "--- server log ---\n%s", read_text(server_log_).c_str());
        test_support::remove_tree(runtime_dir_);
        test_support::remove_tree(scratch_);
        // The storage areas of this process's private /var: the next test
        // run in the same process (a --gtest_filter of several) starts empty.
        test_support::remove_tree(var_area);
        test_support::remove_tree(internal_area);
    }

    void add_source(const std::string &name, const std::string &version, unsigned type_version) {
        std::string dir = source_ + "/" + name + "/" + version;
        test_support::write_file(dir + "/asset_bundle.mf", manifest_text(version, type_version));
        test_support::write_file(dir + "/data/payload.txt", name + " " + version + "\n");
    }

    std::string socket_path() const { return runtime_dir_ + "/asset_bundle_api_server"; }
    std::string status_path() const { return runtime_dir_ + "/asset_bundle_status.sock"; }

    // The fence after a check (e2e::wait_until_settled): then "no new
    // content" means that the check ended without any.
    bool settled(child &app) {
        return e2e::wait_until_settled({&app}, status_path(), server_log_);
    }

    void start_server(const std::vector<std::string> &extra = {},
                      const char *program = ASSET_BUNDLE_SERVER_PATH) {
        std::vector<std::string> argv = {program,     "--config", "/dev/null", "--source",
                                         source_,     "--state-dir", state_dir_, "--verbose"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server_.start(argv, server_log_, scratch_)) << server_.why();
    }

    child &start_client() {
        std::string log = scratch_ + "/client" + std::to_string(clients_.size()) + ".log";
        clients_.push_back(e2e::spawn({ASSET_BUNDLE_E2E_CLIENT_PATH}, log, true));
        child &c = clients_.back();
        EXPECT_TRUE(wait_line(c, "ready", nullptr)) << "the test client did not start";
        return c;
    }

    // The record of the registration of `name` in the registrations journal
    // as it reads now (the last "+" record, without its check, unless a "-"
    // record came after it; in a file of format 1 its line), or "".
    std::string persisted(const std::string &name) const {
        std::istringstream lines(read_text(state_dir_ + "/registrations"));
        std::string line, current;
        const std::string needle = " =" + name;
        while (std::getline(lines, line)) {
            size_t check = line.rfind(" #");
            if (check != std::string::npos) line.erase(check);
            size_t at = line.find(needle + " =");
            bool put = line.compare(0, 2, "+ ") == 0 || (!line.empty() && isdigit(line[0]));
            if (put && at != std::string::npos) current = line;
            if (line.compare(0, 2, "- ") == 0 && line.size() >= needle.size() &&
                line.compare(line.size() - needle.size(), std::string::npos, needle) == 0)
                current.clear();
        }
        return current;
    }

    bool persisted_with_version(const std::string &name, const std::string &version) const {
        std::string line = persisted(name);
        return !line.empty() && line.size() >= version.size() + 2 &&
               line.compare(line.size() - version.size() - 2, std::string::npos, " =" + version) ==
                   0;
    }

    // How many registrations the journal holds as it reads now.
    size_t persisted_count() const {
        return e2e::journal_registrations(state_dir_ + "/registrations").size();
    }

    // The content versions of the registrations of `name` that the journal
    // holds as it reads now, one per process, sorted.
    std::vector<std::string> persisted_versions(const std::string &name) const {
        std::map<std::string, std::string> by_process;
        std::istringstream lines(read_text(state_dir_ + "/registrations"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string op, pid, start, uid, type, opaque, held, version;
            fields >> op >> pid >> start;
            if (op == "+" && fields >> uid >> type >> opaque >> held >> version &&
                held == "=" + name)
                by_process[pid + " " + start] = version.substr(1);
            else if (op == "-" && fields >> held && held == "=" + name)
                by_process.erase(pid + " " + start);
        }
        std::vector<std::string> versions;
        for (const auto &[proc, version] : by_process) versions.push_back(version);
        std::sort(versions.begin(), versions.end());
        return versions;
    }

    bool registered_twice(const std::string &name) const {
        return persisted_versions(name).size() == 2;
    }

    std::string asset_dir(const std::string &name) const { return var_area + "/" + name; }

    // Returns once the server has handled every packet that `app` sent
    // before (it handles them in order), or once `stop_text` is in its log.
    bool wait_until_handled(child &app, const std::string &stop_text = "\n\n") {
        std::string probe = "probe" + std::to_string(++probes_);
        e2e::send_line(app, "register " + probe + " 1 - 0");
        return wait_until([&] {
            std::string log = read_text(server_log_);
            return log.find("registers bundle \"" + probe + "\"") != std::string::npos ||
                   log.find(stop_text) != std::string::npos;
        });
    }

    bool exists_in_log(const std::string &text) const {
        return read_text(server_log_).find(text) != std::string::npos;
    }

    std::string runtime_dir_, scratch_, source_, state_dir_, server_log_;
    int probes_ = 0;
    test_support::server_process server_;
    std::deque<child> clients_;
};

TEST_F(ServerE2e, new_content_reaches_the_application_and_activation_updates_the_queries) {
    add_source("demo", "1.0", 1);
    add_source("demo", "2.0", 1);
    add_source("demo", "10.0", 2);  // another type version: not for this application
    start_server();
    child &app = start_client();
    EXPECT_EQ(ask(app, "register demo 1 1.0 1", "register"), "register 0");
    ASSERT_TRUE(wait_until([&] { return persisted_with_version("demo", "1.0"); }));
    EXPECT_EQ(ask(app, "dir demo 1", "dir"), "dir 1 -");

    ask(app, "check", "check");
    std::string line;
    ASSERT_TRUE(wait_line(app, "new_content", &line));
    // No active content yet: no second path, and the flag says so.
    EXPECT_EQ(line, "new_content demo " + asset_dir("demo") + "/versions/2.0 - 1 2.0");

    ASSERT_TRUE(
        wait_until([&] { return ask(app, "version demo 1", "version") == "version 0 2.0"; }));
    EXPECT_EQ(ask(app, "dir demo 1", "dir"), "dir 0 " + asset_dir("demo") + "/active");
    EXPECT_EQ(e2e::link_target(asset_dir("demo") + "/active"), "versions/2.0");
    EXPECT_EQ(read_text(asset_dir("demo") + "/asset_bundle.mf"), manifest_text("2.0", 1));
    EXPECT_EQ(read_text(asset_dir("demo") + "/active/data/payload.txt"), "demo 2.0\n");
    EXPECT_EQ(e2e::list_tree(asset_dir("demo") + "/versions"),
              (std::vector<std::string>{"2.0", "2.0/asset_bundle.mf", "2.0/data",
                                        "2.0/data/payload.txt"}));
    // The registration took the activated version.
    EXPECT_TRUE(wait_until([&] { return persisted_with_version("demo", "2.0"); }));
}

TEST_F(ServerE2e, activation_keeps_the_previous_version_and_removes_older_ones) {
    add_source("demo", "2.0", 1);
    start_server();
    child &app = start_client();
    ask(app, "register demo 1 - 1", "register");
    std::string line;
    for (const char *version : {"2.0", "2.1", "3.0"}) {
        SCOPED_TRACE(version);
        add_source("demo", version, 1);
        ask(app, "check", "check");
        ASSERT_TRUE(wait_line(app, "new_content", &line));
        if (std::string(version) != "2.0") {
            EXPECT_EQ(line, "new_content demo " + asset_dir("demo") + "/versions/" + version + " " +
                                asset_dir("demo") + "/active 0 " + version);
        }
        ASSERT_TRUE(wait_until([&] {
            return ask(app, "version demo 1", "version") == "version 0 " + std::string(version);
        }));
    }
    // The old version goes right after the activation that the queries saw.
    EXPECT_TRUE(wait_until([&] { return !exists(asset_dir("demo") + "/versions/2.0"); }));
    EXPECT_EQ(e2e::list_tree(asset_dir("demo") + "/versions"),
              (std::vector<std::string>{"2.1", "2.1/asset_bundle.mf", "2.1/data",
                                        "2.1/data/payload.txt", "3.0", "3.0/asset_bundle.mf",
                                        "3.0/data", "3.0/data/payload.txt"}));
}

TEST_F(ServerE2e, the_newest_usable_source_version_is_offered) {
    add_source("demo", "2.9", 1);
    add_source("demo", "2.10", 1);  // newer than 2.9 in version order
    // Each of these would be newer still, but cannot be used.
    const std::map<std::string, std::string> refused = {
        {"9 beta", "holds white space"},
        {"9#x", "holds \"#\""},
        {"9" + std::string(200, 'x'), "longer than 200 characters"},
        {"9.staging", "ends in \".staging\""},
    };
    for (const auto &[version, why] : refused) add_source("demo", version, 1);
    test_support::write_file(source_ + "/demo/9.1/asset_bundle.mf", manifest_text("9.2", 1));
    start_server();
    child &app = start_client();
    ask(app, "register demo 1 2.9 1", "register");
    ask(app, "check", "check");
    std::string line;
    ASSERT_TRUE(wait_line(app, "new_content", &line));
    EXPECT_EQ(line, "new_content demo " + asset_dir("demo") + "/versions/2.10 - 1 2.10");
    std::string log = read_text(server_log_);
    for (const auto &[version, why] : refused) {
        SCOPED_TRACE(version);
        EXPECT_NE(log.find("refused: " + why), std::string::npos);
    }
    EXPECT_NE(log.find("refused: its manifest states content_version \"9.2\""), std::string::npos);
}

TEST_F(ServerE2e, internal_storage_is_laid_out_where_the_queries_look_first) {
    add_source("demo", "2.0", 1);
    start_server({"--internal-storage"});
    child &app = start_client();
    ask(app, "register demo 1 - 1", "register");
    ask(app, "check", "check");
    const std::string internal = internal_area + "/demo";
    std::string line;
    ASSERT_TRUE(wait_line(app, "new_content", &line));
    EXPECT_EQ(line, "new_content demo " + internal + "/versions/2.0 - 1 2.0");
    ASSERT_TRUE(wait_until(
        [&] { return ask(app, "dir demo 1", "dir") == "dir 0 " + internal + "/active"; }));
    EXPECT_FALSE(exists(var_area));
}

TEST_F(ServerE2e, a_notification_too_long_for_a_message_is_skipped) {
    // 255 characters of name and 200 of version fit without active content
    // (966 bytes), not once second_path names the active directory (1246).
    const std::string name(255, 'n');
    const std::string long_version = "2" + std::string(199, 'x');
    add_source(name, "1", 1);
    start_server();
    child &app = start_client();
    ask(app, "register " + name + " 1 - 1", "register");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));
    ASSERT_TRUE(
        wait_until([&] { return ask(app, "version " + name + " 1", "version") == "version 0 1"; }));

    add_source(name, long_version, 1);
    ask(app, "check", "check");
    ASSERT_TRUE(settled(app));
    EXPECT_FALSE(wait_line(app, "new_content", nullptr, 0));
    EXPECT_NE(read_text(server_log_).find("does not fit a message; skipped"), std::string::npos);
    EXPECT_EQ(ask(app, "version " + name + " 1", "version"), "version 0 1");
}

TEST_F(ServerE2e, the_socket_file_gets_the_mode_asked_for) {
    // By default the group asset-bundle, or root's group where there is none.
    const group *named = getgrnam("asset-bundle");
    const passwd *root = getpwuid(0);
    const gid_t default_gid = named ? named->gr_gid : root ? root->pw_gid : 0;
    struct expected {
        std::vector<std::string> args;
        mode_t mode;
        gid_t gid;
    };
    const std::vector<expected> cases = {
        {{}, 0660, default_gid},
        {{"--socket-mode", "0666"}, 0666, default_gid},
        {{"--socket-mode=600", "--socket-group=4242"}, 0600, 4242},
    };
    for (const auto &[args, mode, gid] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        start_server(args);
        struct stat st {};
        ASSERT_EQ(stat(socket_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(server_.stop(), 0);
        EXPECT_FALSE(exists(socket_path()));  // removed on the way out
    }
}

TEST_F(ServerE2e, a_check_from_a_process_that_has_ended_is_still_served) {
    add_source("demo", "2.0", 1);
    start_server();
    child &app = start_client();
    ask(app, "register demo 1 1.0 1", "register");
    ASSERT_TRUE(wait_until([&] { return !persisted("demo").empty(); }));
    // The checking process is gone before the server accepts its connection.
    kill(server_.pid(), SIGSTOP);
    child &checker = start_client();
    ask(checker, "check", "check");
    send_line(checker, "quit");
    e2e::wait_exit(checker);
    kill(server_.pid(), SIGCONT);
    std::string line;
    ASSERT_TRUE(wait_line(app, "new_content", &line));
    EXPECT_EQ(line, "new_content demo " + asset_dir("demo") + "/versions/2.0 - 1 2.0");
}

TEST_F(ServerE2e, unregistration_is_confirmed_and_forgotten) {
    start_server();
    child &app = start_client();
    ask(app, "register demo 1 1.0 1", "register");
    ASSERT_TRUE(wait_until([&] { return !persisted("demo").empty(); }));
    ask(app, "unregister demo", "unregister");
    // The library keeps the entry until the server's confirmation.
    EXPECT_TRUE(
        wait_until([&] { return ask(app, "registered demo", "registered") == "registered 0"; }));
    EXPECT_TRUE(wait_until([&] { return persisted("demo").empty(); }));
}

TEST_F(ServerE2e, registration_made_before_the_server_runs_arrives_through_the_retry) {
    add_source("demo", "2.0", 1);
    child &app = start_client();
    EXPECT_EQ(ask(app, "register demo 1 1.0 1", "register"), "register 0");
    start_server();
    ASSERT_TRUE(wait_until([&] { return persisted_with_version("demo", "1.0"); }));
    ask(app, "check", "check");
    std::string line;
    ASSERT_TRUE(wait_line(app, "new_content", &line));
    EXPECT_EQ(line, "new_content demo " + asset_dir("demo") + "/versions/2.0 - 1 2.0");
}

// A text as the test client and the registrations file write it.
std::string escaped(const std::string &text) { return ab_server::percent_encode(text); }

class ServerRestart : public ServerE2e, public testing::WithParamInterface<std::string> {};

TEST_P(ServerRestart, registration_survives_a_server_restart) {
    const std::string name = GetParam();
    const std::string token = escaped(name);
    add_source(name, "2.0", 1);
    start_server();
    child &app = start_client();
    ask(app, "register " + token + " 1 1.0 1", "register");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));
    ASSERT_TRUE(wait_until([&] { return persisted_with_version(token, "2.0"); }));

    server_.stop(SIGKILL);
    add_source(name, "3.0", 1);
    start_server();
    // Once its connection is back, the restarted server asks the library to
    // register again, and it does, with the version it has now.
    const std::string registers = "registers bundle \"" + name + "\", type version 1, ";
    ASSERT_TRUE(wait_until([&] { return count_of(read_text(server_log_), registers) == 2; }));
    EXPECT_NE(read_text(server_log_).find(registers + "content version \"2.0\""),
              std::string::npos);
    ask(app, "check", "check");
    std::string line;
    ASSERT_TRUE(wait_line(app, "new_content", &line));
    std::string dir = escaped(asset_dir(name));
    EXPECT_EQ(line, "new_content " + token + " " + dir + "/versions/3.0 " + dir + "/active 0 3.0");
    EXPECT_TRUE(wait_until([&] { return persisted_with_version(token, "3.0"); }));
}

INSTANTIATE_TEST_SUITE_P(Names, ServerRestart,
                         testing::Values(std::string("demo"), std::string("odd name%+")));

TEST_F(ServerE2e, a_restored_registration_that_the_application_gave_up_is_dropped) {
    start_server();
    child &app = start_client();
    ask(app, "register demo 1 1.0 1", "register");
    ASSERT_TRUE(wait_until([&] { return !persisted("demo").empty(); }));
    server_.stop(SIGKILL);
    // With the server gone the unregistration cannot be sent: the library
    // removes the registration at once.
    ask(app, "unregister demo", "unregister");
    ASSERT_EQ(ask(app, "registered demo", "registered"), "registered 0");

    add_source("demo", "2.0", 1);
    start_server({"--reregister-window", "200"});
    EXPECT_FALSE(persisted("demo").empty());  // restored
    // Once the process has had the time to register it again, the
    // registration is offered; the library answers the notification with
    // 0, for a bundle that it does not hold.
    EXPECT_TRUE(wait_until([&] {
        ask(app, "check", "check");
        return wait_until([&] { return persisted("demo").empty(); }, 300);
    }));
    EXPECT_FALSE(wait_line(app, "new_content", nullptr, 0));
    EXPECT_TRUE(wait_until([&] { return !exists(asset_dir("demo") + "/versions/2.0"); }));
}

TEST_F(ServerE2e, two_processes_are_told_and_the_first_activation_wins) {
    add_source("demo", "2.0", 1);
    start_server();
    child &first = start_client();
    child &second = start_client();
    ask(first, "register demo 1 1.0 defer", "register");
    ask(second, "register demo 1 1.0 defer", "register");
    ASSERT_TRUE(wait_until([&] { return registered_twice("demo"); }));
    ask(first, "check", "check");
    std::string expected = "new_content demo " + asset_dir("demo") + "/versions/2.0 - 1 2.0";
    std::string line;
    ASSERT_TRUE(wait_line(first, "new_content", &line));
    EXPECT_EQ(line, expected);
    ASSERT_TRUE(wait_line(second, "new_content", &line));
    EXPECT_EQ(line, expected);

    ask(second, "complete demo 2.0 1", "complete");
    ASSERT_TRUE(
        wait_until([&] { return ask(first, "version demo 1", "version") == "version 0 2.0"; }));
    // A later refusal by the other process leaves the active version alone.
    ask(first, "complete demo 2.0 0", "complete");
    ask(first, "unregister demo", "unregister");  // ordered behind the answer
    ASSERT_TRUE(
        wait_until([&] { return ask(first, "registered demo", "registered") == "registered 0"; }));
    EXPECT_EQ(e2e::link_target(asset_dir("demo") + "/active"), "versions/2.0");
    EXPECT_TRUE(exists(asset_dir("demo") + "/versions/2.0/asset_bundle.mf"));
}

TEST_F(ServerE2e, staged_version_goes_when_every_process_declines) {
    add_source("demo", "2.0", 1);
    start_server();
    child &first = start_client();
    child &second = start_client();
    ask(first, "register demo 1 1.0 0", "register");
    ask(second, "register demo 1 1.0 0", "register");
    ASSERT_TRUE(wait_until([&] { return registered_twice("demo"); }));
    ask(first, "check", "check");
    ASSERT_TRUE(wait_line(first, "new_content", nullptr));
    ASSERT_TRUE(wait_line(second, "new_content", nullptr));
    EXPECT_TRUE(wait_until([&] { return !exists(asset_dir("demo") + "/versions/2.0"); }));
    EXPECT_FALSE(exists(asset_dir("demo") + "/active"));
}

TEST_F(ServerE2e, bad_bundle_names_are_refused_and_never_reach_the_file_system) {
    // Content that a server building paths from these names would find.
    add_source("a/b", "1.0", 1);
    add_source(".", "1.0", 1);
    test_support::write_file(scratch_ + "/1.0/asset_bundle.mf", manifest_text("1.0", 1));
    start_server();
    child &app = start_client();
    const std::vector<std::string> names = {
        "-",  // the empty name
        "a%2Fb", ".", "..", "a%01b", "a%7Fb", "a%0Ab", std::string(256, 'x')};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ask(app, "register " + name + " 1 - 1", "register"), "register 0");
    }
    ask(app, "check", "check");
    ASSERT_TRUE(settled(app));
    EXPECT_FALSE(wait_line(app, "new_content", nullptr, 0));
    EXPECT_EQ(e2e::list_tree("/var"), std::vector<std::string>{});
    // The journal (if written at all) holds at most the fence's records
    // past its header line.
    std::istringstream state(read_text(state_dir_ + "/registrations"));
    std::string line;
    std::getline(state, line);
    while (std::getline(state, line)) EXPECT_NE(line.find(" =fence "), std::string::npos) << line;
}

using e2e::raw_peer;

std::vector<uint8_t> bytes_of(const cmdbuf &msg) {
    return std::vector<uint8_t>(msg.payload, msg.payload + msg.length);
}

std::vector<uint8_t> unregistered_for(const std::string &name) {
    cmdbuf msg{};
    asset_bundle_intern::gen_msg_unregistered(&msg, 0, name);
    return bytes_of(msg);
}

// The reply to an unregister, with its sequence number zeroed for comparing.
std::vector<uint8_t> without_seq(std::vector<uint8_t> packet) {
    if (packet.size() >= 10) std::fill(packet.begin() + 6, packet.begin() + 10, 0);
    return packet;
}

TEST_F(ServerE2e, malformed_packets_and_bad_names_get_no_reply_and_leave_the_server_working) {
    start_server();
    raw_peer peer;
    ASSERT_TRUE(peer.connect_to(socket_path()));
    cmdbuf msg{};
    auto built = [&](int (*build)(cmdbuf *)) {
        build(&msg);
        return bytes_of(msg);
    };
    auto cut = [](std::vector<uint8_t> bytes, size_t drop) {
        bytes.resize(bytes.size() - drop);
        return bytes;
    };
    auto plus = [](std::vector<uint8_t> bytes, uint8_t extra) {
        bytes.push_back(extra);
        return bytes;
    };
    std::vector<uint8_t> reg = built(
        [](cmdbuf *b) { return asset_bundle_intern::gen_msg_register(b, 1, "demo", "1.0", 1, 0); });
    std::vector<uint8_t> unreg =
        built([](cmdbuf *b) { return asset_bundle_intern::gen_msg_unregister(b, 1, "demo"); });
    std::vector<uint8_t> done = built([](cmdbuf *b) {
        return asset_bundle_intern::gen_msg_activation_complete(b, 1, "demo", "2.0", 1);
    });
    const std::map<std::string, std::vector<uint8_t>> cases = {
        {"empty", {}},
        {"one byte", {0x00}},
        {"nine bytes", {0x00, 0, 0, 0, 3, 0x07, 0, 0, 0}},
        {"head without name", {0x00, 0, 0, 0, 3, 0x07, 0, 0, 0, 1}},
        {"wrong type tag", {0x07, 0, 0, 0, 3, 0x07, 0, 0, 0, 1, 0x01, 0, 1, 0}},
        {"wrong sequence tag", {0x00, 0, 0, 0, 3, 0x00, 0, 0, 0, 1, 0x01, 0, 1, 0}},
        {"name count past the end", {0x00, 0, 0, 0, 3, 0x07, 0, 0, 0, 1, 0x01, 0, 9, 'a'}},
        {"register cut short", cut(reg, 5)},
        {"register with a byte more", plus(reg, 0)},
        {"unregister with a byte more", plus(unreg, 0)},
        {"activation without its outcome", cut(done, 5)},
        {"unknown type", {0x00, 0, 0, 0, 99, 0x07, 0, 0, 0, 1, 0x01, 0, 2, 'x', 0}},
        {"new-content from a client", built([](cmdbuf *b) {
             return asset_bundle_intern::gen_msg_new_content(b, 1, "demo", "/a", "", true, "2.0");
         })},
        {"unregister of a/b",
         built([](cmdbuf *b) { return asset_bundle_intern::gen_msg_unregister(b, 1, "a/b"); })},
        {"unregister of ..",
         built([](cmdbuf *b) { return asset_bundle_intern::gen_msg_unregister(b, 1, ".."); })},
        {"oversized", std::vector<uint8_t>(1500, 0x01)},
        // Texts whose count is not the text and one NUL.
        {"name without its NUL", {0x00, 0, 0, 0, 2, 0x07, 0, 0, 0, 1, 0x01, 0, 4, 'n', 'o', 'n',
                                  'l', 0x01, 0, 1, 0, 0x07, 0, 0, 0, 1, 0x07, 0, 0, 0, 0}},
        {"name with a NUL inside", {0x00, 0, 0, 0, 2, 0x07, 0, 0, 0, 1, 0x01, 0, 6, 'e', 'm', 0,
                                    'b', 'd', 0, 0x01, 0, 1, 0, 0x07, 0, 0, 0, 1, 0x07, 0, 0, 0,
                                    0}},
        {"version without its NUL", {0x00, 0, 0, 0, 2, 0x07, 0, 0, 0, 1, 0x01, 0, 2, 'v', 0, 0x01,
                                     0, 3, '1', '.', '0', 0x07, 0, 0, 0, 1, 0x07, 0, 0, 0, 0}},
        {"empty count", {0x00, 0, 0, 0, 2, 0x07, 0, 0, 0, 1, 0x01, 0, 2, 'z', 0, 0x01, 0, 0,
                         0x07, 0, 0, 0, 1, 0x07, 0, 0, 0, 0}},
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(peer.send_bytes(bytes));
    }
    // The first reply is the confirmation of this unregistration (of a bundle
    // the server never held): nothing above was answered.
    ASSERT_TRUE(peer.send_bytes(unreg));
    EXPECT_EQ(without_seq(peer.receive()), unregistered_for("demo"));
    EXPECT_EQ(e2e::list_tree("/var"), std::vector<std::string>{});
    // Nothing was registered (the journal is written a few ms later).
    EXPECT_FALSE(wait_until([&] { return persisted_count() != 0; }, 100))
        << read_text(state_dir_ + "/registrations");
}

TEST_F(ServerE2e, a_process_cannot_answer_for_another_ones_notification) {
    add_source("demo", "2.0", 1);
    start_server();
    child &app = start_client();
    ask(app, "register demo 1 1.0 defer", "register");
    ASSERT_TRUE(wait_until([&] { return !persisted("demo").empty(); }));
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));

    raw_peer other;
    ASSERT_TRUE(other.connect_to(socket_path()));
    cmdbuf msg{};
    asset_bundle_intern::gen_msg_activation_complete(&msg, 1, "demo", "2.0", 1);
    ASSERT_TRUE(other.send_msg(msg));
    asset_bundle_intern::gen_msg_unregister(&msg, 2, "fence");
    ASSERT_TRUE(other.send_msg(msg));
    ASSERT_EQ(without_seq(other.receive()), unregistered_for("fence"));
    EXPECT_FALSE(exists(asset_dir("demo") + "/active"));

    // Answers that are not outcomes change nothing either; the notified
    // process's own answer does.
    ask(app, "complete demo 2.0 7", "complete");
    ask(app, "complete demo 2.0 1", "complete");
    EXPECT_TRUE(
        wait_until([&] { return ask(app, "version demo 1", "version") == "version 0 2.0"; }));
}

TEST_F(ServerE2e, start_repairs_an_interrupted_staging_and_activation) {
    std::string dir = asset_dir("demo");
    test_support::write_file(dir + "/versions/1.0/asset_bundle.mf", manifest_text("1.0", 1));
    test_support::write_file(dir + "/versions/2.0/asset_bundle.mf", manifest_text("2.0", 1));
    test_support::write_file(dir + "/versions/3.0.staging/asset_bundle.mf",
                             manifest_text("3.0", 1));
    // Killed between the two renames of the activation of 2.0.
    ASSERT_EQ(symlink("versions/2.0", (dir + "/active").c_str()), 0);
    test_support::write_file(dir + "/asset_bundle.mf", manifest_text("1.0", 1));
    start_server();
    EXPECT_FALSE(exists(dir + "/versions/3.0.staging"));
    EXPECT_EQ(read_text(dir + "/asset_bundle.mf"), manifest_text("2.0", 1));
    EXPECT_EQ(asset_bundle_intern::get_content_version_from_cached_manifest("demo", false), "2.0");
}

TEST_F(ServerE2e, registrations_of_a_process_that_is_gone_are_dropped) {
    start_server();
    child &app = start_client();
    ask(app, "register demo 1 1.0 1", "register");
    ASSERT_TRUE(wait_until([&] { return !persisted("demo").empty(); }));
    send_line(app, "quit");
    e2e::wait_exit(app);
    EXPECT_TRUE(wait_until([&] { return persisted("demo").empty(); }));

    // At start, too: a persisted registration of a process that has ended.
    server_.stop();
    child gone = e2e::spawn({"/bin/true"}, scratch_ + "/true.log", false);
    pid_t gone_pid = gone.pid;
    e2e::wait_exit(gone);
    test_support::write_file(state_dir_ + "/registrations",
                             "asset_bundle_api_server registrations 1\n" +
                                 std::to_string(gone_pid) + " 1 0 1 0 =old =1.0\n");
    start_server();
    EXPECT_TRUE(wait_until([&] { return persisted("old").empty(); }));
}

TEST_F(ServerE2e, a_restored_process_that_never_connects_loses_its_registrations_after_the_grace) {
    // A live process that is no client of the server.
    child idle = e2e::spawn({"/bin/sleep", "30"}, scratch_ + "/sleep.log", false);
    std::string stat;
    ASSERT_TRUE(wait_until([&] {
        stat = read_text("/proc/" + std::to_string(idle.pid) + "/stat");
        return stat.find("(sleep)") != std::string::npos;
    }));
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field, start_time;
    for (int i = 3; i <= 22 && fields >> field; ++i) start_time = field;
    test_support::write_file(state_dir_ + "/registrations",
                             "asset_bundle_api_server registrations 1\n" +
                                 std::to_string(idle.pid) + " " + start_time + " 0 1 0 =held =1.0\n");
    start_server({"--reconnect-grace", "300"});
    EXPECT_NE(read_text(server_log_).find("1 registration(s) of 1 process(es) restored"),
              std::string::npos);
    EXPECT_TRUE(wait_until([&] { return persisted("held").empty(); }));
    EXPECT_NE(read_text(server_log_).find("did not come back"), std::string::npos);
    e2e::stop(idle, SIGKILL);
}

// The registrations journal.

TEST_F(ServerE2e, registrations_are_appended_in_groups_and_the_bytes_written_stay_linear) {
    start_server();
    child &app = start_client();
    const std::string prefix(190, 'n');  // names of about 200 bytes
    ASSERT_EQ(ask(app, "register_many " + prefix + " 400", "register_many"), "register_many 0");
    ASSERT_TRUE(wait_until([&] { return persisted_count() == 400; }));
    size_t file_size = read_text(state_dir_ + "/registrations").size();
    ASSERT_EQ(server_.stop(), 0);

    std::string log = read_text(server_log_);
    size_t at = log.find("stopped; ");
    ASSERT_NE(at, std::string::npos);
    unsigned long long written = std::stoull(log.substr(at + 9));
    EXPECT_LE(written, 3 * file_size) << "a rewrite per registration grows with their square";
    size_t syncs = count_of(log, " with one sync");
    EXPECT_GE(syncs, 1u);
    EXPECT_LE(syncs, 40u) << "400 registrations in one burst share their syncs";
}

TEST_F(ServerE2e, a_failed_write_keeps_the_registrations_and_writes_them_when_space_returns) {
    // A small file system of the test's own for the state directory.
    ASSERT_EQ(mkdir(state_dir_.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", state_dir_.c_str(), "tmpfs", 0, "size=512k,mode=0755"), 0)
        << strerror(errno);
    start_server();
    child &app = start_client();
    ask(app, "register kept 1 1.0 1", "register");
    ASSERT_TRUE(wait_until([&] { return !persisted("kept").empty(); }));
    // Fill it up.
    const std::string filler = state_dir_ + "/filler";
    {
        FILE *f = std::fopen(filler.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    const std::string prefix(190, 'f');
    ASSERT_EQ(ask(app, "register_many " + prefix + " 30", "register_many"), "register_many 0");
    ask(app, "unregister kept", "unregister");
    ASSERT_TRUE(wait_until([&] {
        return read_text(server_log_).find("registration(s) not yet durable") != std::string::npos;
    }));

    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return persisted_count() == 30 && persisted("kept").empty(); }));
    // The journal's thread wrote the file; the loop logs it once told.
    EXPECT_TRUE(wait_until(
        [&] { return read_text(server_log_).find("durable again") != std::string::npos; }));
    // And they are what a restart finds.
    server_.stop(SIGKILL);
    start_server();
    EXPECT_NE(read_text(server_log_).find("30 registration(s) of 1 process(es) restored"),
              std::string::npos);
    server_.stop();
    ASSERT_EQ(umount2(state_dir_.c_str(), MNT_DETACH), 0);
}

TEST_F(ServerE2e, a_file_with_a_bad_header_is_moved_aside_never_overwritten) {
    const std::string cases[] = {
        "not a registrations file\n1 1 0 1 0 =x =1.0\n",
        "asset_bundle_api_server registrations 3\nof a later server\n",
        "",
    };
    for (const std::string &content : cases) {
        SCOPED_TRACE(content);
        test_support::remove_tree(state_dir_);
        test_support::write_file(state_dir_ + "/registrations", content);
        start_server();
        child &app = start_client();
        ask(app, "register demo 1 1.0 1", "register");
        ASSERT_TRUE(wait_until([&] { return !persisted("demo").empty(); }));
        std::vector<std::string> files = e2e::list_tree(state_dir_);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0], "registrations");
        EXPECT_EQ(files[1].rfind("registrations.unreadable-", 0), 0u) << files[1];
        EXPECT_EQ(read_text(state_dir_ + "/" + files[1]), content);
        e2e::stop(app, SIGKILL);
        clients_.pop_back();
        server_.stop();
    }
}

TEST_F(ServerE2e, unreadable_records_are_skipped_and_the_others_restored) {
    start_server();
    child &app = start_client();
    ASSERT_EQ(ask(app, "register_many r 3", "register_many"), "register_many 0");
    ASSERT_TRUE(wait_until([&] { return persisted_count() == 3; }));
    server_.stop(SIGKILL);

    // One record changed after it was written, and one cut short at the end.
    std::string text = read_text(state_dir_ + "/registrations");
    size_t at = text.find(" =r-1 =");
    ASSERT_NE(at, std::string::npos);
    text[at + 2] = 'q';
    std::string last = persisted("r-2");
    text += last.substr(0, last.size() / 2);
    test_support::write_file(state_dir_ + "/registrations", text);

    start_server();
    std::string log = read_text(server_log_);
    EXPECT_EQ(count_of(log, "unreadable record skipped"), 2u) << log;
    EXPECT_NE(log.find("2 registration(s) of 1 process(es) restored"), std::string::npos);
    // The application registers again what it holds; the file is rewritten
    // without the bad records.
    EXPECT_TRUE(wait_until([&] {
        return persisted_count() == 3 && read_text(state_dir_ + "/registrations").find(" =q-1 =") ==
                                             std::string::npos;
    }));
}

// What the repair at start must leave in the asset directory of `name`:
// no temporary name, only versions whose tree is the whole tree of their
// source version, and a manifest that the library reads as the version
// that `active` points to.
void expect_consistent_storage(const std::string &dir, const std::string &source,
                               const std::string &name) {
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    for (const auto &entry : std::filesystem::directory_iterator(dir + "/versions")) {
        std::string version = entry.path().filename().string();
        EXPECT_EQ(e2e::list_tree(entry.path().string()),
                  e2e::list_tree(source + "/" + name + "/" + version))
            << "versions/" << version << " is not complete";
    }
    std::string target = e2e::link_target(dir + "/active");
    if (target.empty()) return;
    ASSERT_TRUE(exists(dir + "/" + target)) << target;
    EXPECT_EQ("versions/" + asset_bundle_intern::get_content_version_from_cached_manifest(
                                name.c_str(), false),
              target);
}

// A version with a few more files and directories than add_source's.
void add_tree(const std::string &source, const std::string &name, const std::string &version) {
    std::string dir = source + "/" + name + "/" + version;
    for (const char *file : {"data/a", "data/b", "more/c", "more/deeper/d"})
        test_support::write_file(dir + "/" + file, file);
}

struct kill_case {
    const char *name;
    std::vector<std::string> stored;  // versions in storage before the server starts
    const char *active;               // "" for none
    const char *registered;           // the application's content version
    const char *answer;               // to the new version, 3.0
    std::vector<std::string> after;   // the versions in storage once the answer is done
};
void PrintTo(const kill_case &c, std::ostream *os) { *os << c.name; }

// Whether the asset directory holds no temporary name, exactly `versions`
// in versions/, and `active` ("" for none) active.
bool storage_is(const std::string &dir, const std::vector<std::string> &versions,
                const std::string &active) {
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string()[0] == '.') return false;
    std::vector<std::string> stored;
    for (const auto &entry : std::filesystem::directory_iterator(dir + "/versions"))
        stored.push_back(entry.path().filename().string());
    std::sort(stored.begin(), stored.end());
    return stored == versions &&
           e2e::link_target(dir + "/active") == (active.empty() ? "" : "versions/" + active);
}

// The "N registration(s) of" of the server's "restored" log line, or -1.
long restored_count(const std::string &log) {
    size_t at = log.find(" registration(s) of ");
    if (at == std::string::npos) return -1;
    size_t from = log.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    std::string line = log.substr(from, at - from);
    size_t digits = line.find_last_not_of("0123456789");
    return std::stol(line.substr(digits == std::string::npos ? 0 : digits + 1));
}

// While a server runs, every registration ever seen durable in its
// journal (for scenarios that only add registrations): the journal is read
// again at each change of its directory (a write, a rename into place).
class journal_watcher {
public:
    explicit journal_watcher(std::string path) : path_(std::move(path)) {}
    ~journal_watcher() { stop(); }
    void start() {
        stop();
        seen_.clear();
        inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        std::string dir = path_.substr(0, path_.rfind('/'));
        EXPECT_GE(inotify_add_watch(inotify_fd_, dir.c_str(),
                                    IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE),
                  0)
            << dir << ": " << strerror(errno);
        thread_ = std::thread([this] {
            for (;;) {
                for (const std::string &held : e2e::journal_registrations(path_))
                    seen_.insert(held);
                pollfd p[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
                if (poll(p, 2, -1) < 0 && errno != EINTR) return;
                if (p[1].revents != 0) return;
                char events[4096];
                while (read(inotify_fd_, events, sizeof events) > 0) {
                }
            }
        });
    }
    std::set<std::string> stop() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            EXPECT_EQ(write(stop_fd_, &one, sizeof one), ssize_t(sizeof one));
            thread_.join();
            // What the last change wrote, if the thread stopped before it.
            for (const std::string &held : e2e::journal_registrations(path_)) seen_.insert(held);
        }
        for (int *fd : {&inotify_fd_, &stop_fd_})
            if (*fd >= 0) close(*fd), *fd = -1;
        return seen_;
    }

private:
    std::string path_;
    std::set<std::string> seen_;
    int inotify_fd_ = -1, stop_fd_ = -1;
    std::thread thread_;
};

// The test copy of the server kills itself before the Nth file operation
// (staging, activation, removal, pruning, the registrations journal); each
// run kills it one operation later, until the scenario completes; then a
// few runs of the shipped server are killed at random moments. After each
// kill the shipped server's repair must leave only complete versions and
// an agreeing pair, and restore every registration that was durable.
// Each case on its own, so that they run side by side.
class ServerKill : public ServerE2e, public testing::WithParamInterface<kill_case> {};

TEST_P(ServerKill, a_kill_at_any_file_operation_leaves_complete_versions_and_the_registrations) {
    const int random_kills = 4;
    unsigned seed = static_cast<unsigned>(time(nullptr));
    std::mt19937 random(seed);
    int survived = 0;
    {
        const kill_case &c = GetParam();
        for (const char *version : {"1.0", "2.0", "3.0"}) {
            add_source("demo", version, 1);
            add_tree(source_, "demo", version);
        }
        journal_watcher watcher(state_dir_ + "/registrations");
        auto start_scenario = [&](const std::string &run, const char *program) {
            test_support::remove_tree(asset_dir("demo"));
            test_support::remove_tree(state_dir_);
            std::filesystem::create_directories(asset_dir("demo") + "/versions");
            for (const std::string &version : c.stored)
                std::filesystem::copy(source_ + "/demo/" + version,
                                      asset_dir("demo") + "/versions/" + version,
                                      std::filesystem::copy_options::recursive);
            if (*c.active != '\0') {
                EXPECT_EQ(symlink((std::string("versions/") + c.active).c_str(),
                                  (asset_dir("demo") + "/active").c_str()),
                          0);
                EXPECT_EQ(symlink("active/asset_bundle.mf",
                                  (asset_dir("demo") + "/asset_bundle.mf").c_str()),
                          0);
            }
            server_log_ = scratch_ + "/server-" + run + ".log";
            // A registration made durable by an earlier run of the server,
            // whose journal ends in a record cut by a crash: the next
            // server's first write rewrites the durable records.
            start_server();
            child &app = start_client();
            ask(app, "register kept 1 1.0 0", "register");
            EXPECT_TRUE(wait_until([&] { return !persisted("kept").empty(); }));
            EXPECT_EQ(server_.stop(), 0);
            test_support::write_file(state_dir_ + "/registrations",
                                     read_text(state_dir_ + "/registrations") + "+ 1");
            server_log_ += ".killed";
            start_server({}, program);
            watcher.start();
            ask(app, std::string("register demo 1 ") + c.registered + " " + c.answer, "register");
            ask(app, "check", "check");
            return &app;
        };
        // After a kill: every registration that was durable is restored by
        // the shipped server (the application is stopped, so it cannot
        // register again), and its repair leaves the old or the new version
        // active and only complete versions.
        auto check_after_kill = [&] {
            EXPECT_EQ(server_.wait_exit(), SIGKILL);  // a wait status: killed by SIGKILL
            std::set<std::string> seen = watcher.stop();
            size_t durable = persisted_count();
            EXPECT_GE(durable, seen.size()) << "a durable registration was lost by the kill";
            for (child &client : clients_) kill(client.pid, SIGSTOP);
            server_log_ += ".repair";
            start_server();
            EXPECT_TRUE(wait_until([&] { return restored_count(read_text(server_log_)) >= 0; }));
            EXPECT_EQ(restored_count(read_text(server_log_)), long(durable));
            EXPECT_EQ(server_.stop(), 0);
            for (child &client : clients_) e2e::stop(client, SIGKILL);
            clients_.clear();
            expect_consistent_storage(asset_dir("demo"), source_, "demo");
            std::string active = e2e::link_target(asset_dir("demo") + "/active");
            bool activates = std::string(c.answer) != "0";
            EXPECT_TRUE(active == (*c.active == '\0' ? "" : std::string("versions/") + c.active) ||
                        (activates && active == "versions/3.0"))
                << active;
        };
        int point = 1;
        int64_t scenario_ms = 0;
        std::string marker;
        for (;; ++point) {
            SCOPED_TRACE(std::string(c.name) + ", kill point " + std::to_string(point));
            ASSERT_LT(point, 200) << "the scenario never completed";
            setenv("ASSET_BUNDLE_KILL_POINT", std::to_string(point).c_str(), 1);
            int64_t started = e2e::now_ms();
            child &app = *start_scenario(std::to_string(point), ASSET_BUNDLE_KILL_POINTS_SERVER_PATH);
            unsetenv("ASSET_BUNDLE_KILL_POINT");
            marker = "kill point " + std::to_string(point) + ":";
            ASSERT_TRUE(wait_until([&] {
                return exists_in_log(marker) || wait_line(app, "new_content", nullptr, 20);
            }));
            // The answer's activation or removal by the storage writer, then
            // the journal's write.
            ASSERT_TRUE(wait_until_handled(app, marker));
            const std::string active = std::string(c.answer) == "0" ? "" : "3.0";
            ASSERT_TRUE(wait_until([&] {
                return exists_in_log(marker) ||
                       (storage_is(asset_dir("demo"), c.after, active) &&
                        !persisted("demo").empty());
            }));
            if (!exists_in_log(marker)) {
                scenario_ms = e2e::now_ms() - started;
                watcher.stop();
                break;
            }
            check_after_kill();
            if (HasFailure()) return;
            ++survived;
        }
        EXPECT_GT(point, 10) << c.name << ": fewer kill points than file operations";
        // The scenario ended before the point; the stop's own writes may
        // still reach it.
        int status = server_.stop();
        EXPECT_TRUE(status == 0 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL &&
                                    exists_in_log(marker)))
            << "status " << status;
        for (child &client : clients_) e2e::stop(client, SIGKILL);
        clients_.clear();
        expect_consistent_storage(asset_dir("demo"), source_, "demo");
        for (int run = 0; run < random_kills; ++run) {
            int64_t delay_ms = std::uniform_int_distribution<int64_t>(0, scenario_ms)(random);
            SCOPED_TRACE(std::string(c.name) + ", SIGKILL after " + std::to_string(delay_ms) +
                         " ms, seed " + std::to_string(seed));
            int64_t started = e2e::now_ms();
            start_scenario("random" + std::to_string(run), ASSET_BUNDLE_SERVER_PATH);
            // The moment of the kill is the point of the run: a random one.
            std::this_thread::sleep_until(
                std::chrono::steady_clock::now() +
                std::chrono::milliseconds(delay_ms - (e2e::now_ms() - started)));
            kill(server_.pid(), SIGKILL);
            check_after_kill();
            if (HasFailure()) return;
            ++survived;
        }
        test_support::remove_tree(source_);
    }
    RecordProperty("kills_survived", survived);
    std::cout << survived << " kills survived (kill points and " << random_kills
              << " random SIGKILLs, seed " << seed << ")\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerKill,
    testing::Values(kill_case{"first_activation", {}, "", "-", "1", {"3.0"}},
                    kill_case{"declined_version_removed", {}, "", "1.0", "0", {}},
                    kill_case{"activation_prunes_the_old_version", {"1.0", "2.0"}, "2.0", "2.0",
                              "2", {"2.0", "3.0"}}),
    [](const testing::TestParamInfo<kill_case> &info) { return std::string(info.param.name); });

struct full_storage_case {
    const char *name;
    bool at_staging;  // full before the copy of the new version, else before its activation
    bool inodes_too;  // no inode left either: not even a link can be made
    bool old_stays;   // the old version must stay active (else the old or the new)
    const char *logged;
};

// Fills the file system of `dir` up to all but `room` bytes (and with
// `inodes_too`, every inode); returns the files that fill it.
std::vector<std::string> fill_up(const std::string &dir, off_t room, bool inodes_too) {
    std::vector<std::string> fillers;
    for (int i = 0; inodes_too || i == 0; ++i) {
        std::string path = dir + "/filler" + std::to_string(i);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) break;
        fillers.push_back(path);
        if (i == 0) {
            std::string block(4096, 'f');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            off_t size = lseek(fd, 0, SEEK_END);
            EXPECT_EQ(ftruncate(fd, size > room ? size - room : 0), 0);
        }
        close(fd);
    }
    return fillers;
}

// A storage area that is full when the new version is copied or when the
// application answers: a clear log line, the old version stays active, no
// partial copy is left, the server goes on serving, and the staging or the
// activation succeeds at the next check once there is room again.
TEST_F(ServerE2e, a_full_storage_area_at_staging_or_activation_keeps_the_old_version) {
    const std::vector<full_storage_case> cases = {
        {"staging, no block left", true, false, true, "No space left on device"},
        {"staging, no block and no inode left", true, true, true, "No space left on device"},
        // A link needs no block here: the activation may succeed.
        {"activation, no block left", false, false, false, ""},
        {"activation, no block and no inode left", false, true, true,
         "cannot point \"/var/asset_bundle/demo/active\" to \"versions/3.0\": No space left"},
    };
    ASSERT_EQ(mkdir(var_area.c_str(), 0755), 0);
    for (const full_storage_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mount("tmpfs", var_area.c_str(), "tmpfs", 0, "size=1m,nr_inodes=64,mode=0755"), 0)
            << strerror(errno);
        add_source("demo", "2.0", 1);
        server_log_ = scratch_ + "/server-" + std::to_string(&c - cases.data()) + ".log";
        start_server();
        child &app = start_client();
        ask(app, "register demo 1 - 1", "register");
        ask(app, "check", "check");
        ASSERT_TRUE(wait_line(app, "new_content", nullptr));
        ASSERT_TRUE(wait_until(
            [&] { return ask(app, "version demo 1", "version") == "version 0 2.0"; }));
        add_source("demo", "3.0", 1);
        // Larger than the room left: the copy fails halfway.
        test_support::write_file(source_ + "/demo/3.0/data/large", std::string(256 << 10, 'l'));
        ask(app, "answer demo defer", "answer");
        std::vector<std::string> fillers;
        if (c.at_staging) {
            fillers = fill_up(var_area, 64 << 10, c.inodes_too);
            ask(app, "check", "check");
            ASSERT_TRUE(wait_until([&] {
                return read_text(server_log_).find("cannot copy") != std::string::npos;
            }));
        } else {
            ask(app, "check", "check");
            ASSERT_TRUE(wait_line(app, "new_content", nullptr));
            fillers = fill_up(var_area, 0, c.inodes_too);
            ask(app, "complete demo 3.0 1", "complete");
            // The storage writer's activation has ended, one way or the other.
            ASSERT_TRUE(wait_until([&] {
                return exists_in_log("the activation of \"3.0\" failed") ||
                       exists_in_log("\"3.0\" is active");
            }));
        }
        ASSERT_TRUE(wait_until_handled(app));  // and it still serves
        EXPECT_NE(read_text(server_log_).find(c.logged), std::string::npos)
            << read_text(server_log_);
        expect_consistent_storage(asset_dir("demo"), source_, "demo");
        if (c.old_stays) {
            EXPECT_EQ(e2e::link_target(asset_dir("demo") + "/active"), "versions/2.0");
            EXPECT_EQ(ask(app, "version demo 1", "version"), "version 0 2.0");
        }
        if (c.at_staging) {
            EXPECT_FALSE(exists(asset_dir("demo") + "/versions/3.0"));
        }

        for (const std::string &path : fillers) unlink(path.c_str());
        ask(app, "answer demo 1", "answer");
        ask(app, "check", "check");
        EXPECT_TRUE(wait_until(
            [&] { return ask(app, "version demo 1", "version") == "version 0 3.0"; }));
        expect_consistent_storage(asset_dir("demo"), source_, "demo");
        // The activation that succeeded at the retry is written down too.
        EXPECT_TRUE(wait_until([&] { return persisted_with_version("demo", "3.0"); }));

        for (child &client : clients_) e2e::stop(client, SIGKILL);
        clients_.clear();
        EXPECT_EQ(server_.stop(), 0);
        ASSERT_EQ(umount2(var_area.c_str(), MNT_DETACH), 0);
        test_support::remove_tree(source_);
        test_support::remove_tree(state_dir_);
    }
}

struct foreign_dir_case {
    const char *name;
    std::function<std::string(const std::string &runtime, const std::string &state)> plant;
    const char *logged;
};

// A directory that another user can write is never used: whoever can
// replace the socket file receives root's replies, and whoever can replace
// the state file chooses the registrations.
TEST_F(ServerE2e, a_runtime_or_state_directory_that_others_can_write_stops_the_start) {
    const std::vector<foreign_dir_case> cases = {
        {"runtime directory of another user",
         [](const std::string &runtime, const std::string &) {
             EXPECT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
             return runtime;
         },
         "owned by uid 65534"},
        {"runtime directory that everyone can write",
         [](const std::string &runtime, const std::string &) {
             EXPECT_EQ(chmod(runtime.c_str(), 01777), 0);
             return runtime;
         },
         "lets other users write it"},
        {"state directory of another user",
         [](const std::string &, const std::string &state) {
             EXPECT_EQ(mkdir(state.c_str(), 0755), 0);
             EXPECT_EQ(chown(state.c_str(), 65534, 65534), 0);
             return state;
         },
         "owned by uid 65534"},
    };
    for (const foreign_dir_case &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::remove_tree(state_dir_);
        EXPECT_EQ(chown(runtime_dir_.c_str(), 0, 0), 0);
        EXPECT_EQ(chmod(runtime_dir_.c_str(), 0700), 0);
        std::string dir = c.plant(runtime_dir_, state_dir_);
        std::string log = scratch_ + "/refused.log";
        unlink(log.c_str());
        child server = e2e::spawn({ASSET_BUNDLE_SERVER_PATH, "--config", "/dev/null", "--source",
                                   source_, "--state-dir", state_dir_},
                                  log, false);
        int status = e2e::wait_exit(server);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_FALSE(exists(socket_path()));
        std::string text = read_text(log);
        EXPECT_NE(text.find(dir), std::string::npos) << text;
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
}

TEST_F(ServerE2e, an_asset_directory_of_another_user_is_not_written) {
    add_source("demo", "2.0", 1);
    test_support::write_file(asset_dir("demo") + "/versions/placed", "by another user");
    ASSERT_EQ(chown(asset_dir("demo").c_str(), 65534, 65534), 0);
    start_server();
    child &app = start_client();
    ask(app, "register demo 1 1.0 1", "register");
    ask(app, "check", "check");
    EXPECT_TRUE(wait_until([&] {
        return read_text(server_log_).find("is not used: owned by uid 65534") != std::string::npos;
    }));
    EXPECT_EQ(e2e::list_tree(asset_dir("demo")),
              (std::vector<std::string>{"versions", "versions/placed"}));
}

// The content limits of the settings reach the copy: a version past them
// is refused, nobody is told of it, and nothing of it stays.
TEST_F(ServerE2e, a_source_version_past_the_content_limits_is_refused) {
    add_source("demo", "2.0", 1);
    test_support::write_file(source_ + "/demo/2.0/data/more.txt", "more\n");
    start_server({"--content-max-entries", "3"});
    child &app = start_client();
    ask(app, "register demo 1 1.0 1", "register");
    ask(app, "check", "check");
    ASSERT_TRUE(settled(app));
    EXPECT_NE(read_text(server_log_).find("/demo/2.0\" refused: the version is more than 3 entries"),
              std::string::npos);
    EXPECT_FALSE(wait_line(app, "new_content", nullptr, 0));
    EXPECT_EQ(e2e::list_tree(asset_dir("demo")), std::vector<std::string>{"versions"});
}

// A reader that looks at the pair while versions are activated one after
// the other never finds `active` naming one version and asset_bundle.mf
// another: the one rename of `active` switches both.
TEST_F(ServerE2e, a_reader_never_sees_the_directory_of_one_version_with_the_manifest_of_another) {
    add_source("demo", "1", 1);
    start_server();
    child &app = start_client();
    ask(app, "register demo 1 - 1", "register");
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, looks{0};
    std::string seen;
    std::thread reader([&] {
        std::string dir = asset_dir("demo");
        while (!done) {
            std::string before = e2e::link_target(dir + "/active");
            std::string manifest =
                asset_bundle_intern::get_content_version_from_cached_manifest("demo", false);
            std::string after = e2e::link_target(dir + "/active");
            // Versions only move forward: the same link twice means no
            // activation in between.
            if (before.empty() || before != after) continue;
            ++looks;
            if (before != "versions/" + manifest && mixed++ == 0)
                seen = before + " with the manifest of " + manifest;
        }
    });
    for (int version = 1; version <= 20; ++version) {
        if (version > 1) add_source("demo", std::to_string(version), 1);
        ask(app, "check", "check");
        ASSERT_TRUE(wait_until([&] {
            return ask(app, "version demo 1", "version") == "version 0 " + std::to_string(version);
        }));
    }
    done = true;
    reader.join();
    EXPECT_EQ(mixed, 0) << seen;
    EXPECT_GT(looks, 0);
}

}  // namespace

TEST_F(ServerE2e, a_late_answer_never_moves_active_back) {
    add_source("demo", "2.0", 1);
    start_server();
    child &late = start_client();
    child &eager = start_client();
    ask(late, "register demo 1 1.0 defer", "register");
    ask(eager, "register demo 1 1.0 1", "register");
    ASSERT_TRUE(wait_until([&] { return registered_twice("demo"); }));
    ask(eager, "check", "check");
    ASSERT_TRUE(wait_line(late, "new_content", nullptr));
    ASSERT_TRUE(wait_line(eager, "new_content", nullptr));
    ASSERT_TRUE(
        wait_until([&] { return ask(eager, "version demo 1", "version") == "version 0 2.0"; }));
    add_source("demo", "3.0", 1);
    ask(eager, "check", "check");
    ASSERT_TRUE(wait_line(eager, "new_content", nullptr));
    ASSERT_TRUE(
        wait_until([&] { return ask(eager, "version demo 1", "version") == "version 0 3.0"; }));

    // The late process takes 2.0 for itself; everyone else stays on 3.0.
    ask(late, "complete demo 2.0 1", "complete");
    ASSERT_TRUE(settled(late));
    EXPECT_EQ(e2e::link_target(asset_dir("demo") + "/active"), "versions/3.0");
    EXPECT_EQ(read_text(asset_dir("demo") + "/asset_bundle.mf"), manifest_text("3.0", 1));
    EXPECT_TRUE(wait_until([&] {
        return persisted_versions("demo") == std::vector<std::string>{"2.0", "3.0"};
    })) << read_text(state_dir_ + "/registrations");
}

TEST_F(ServerE2e, an_answer_for_a_version_withdrawn_from_the_source_changes_nothing) {
    add_source("demo", "2.0", 1);
    start_server();
    child &app = start_client();
    ask(app, "register demo 1 1.0 defer", "register");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));
    test_support::remove_tree(source_ + "/demo/2.0");
    ask(app, "complete demo 2.0 1", "complete");
    ASSERT_TRUE(settled(app));
    EXPECT_FALSE(exists(asset_dir("demo") + "/active"));
    EXPECT_TRUE(wait_until([&] { return persisted_with_version("demo", "1.0"); }));
}

TEST_F(ServerE2e, a_declined_version_is_offered_again_only_after_a_changed_registration) {
    add_source("demo", "2.0", 1);
    start_server();
    child &app = start_client();
    ask(app, "register demo 1 1.0 0", "register");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));
    ASSERT_TRUE(wait_until([&] { return !exists(asset_dir("demo") + "/versions/2.0"); }));
    // Neither more checks nor the same registration again bring it back.
    ask(app, "check", "check");
    ask(app, "register demo 1 1.0 0", "register");
    ask(app, "check", "check");
    ASSERT_TRUE(settled(app));
    EXPECT_FALSE(wait_line(app, "new_content", nullptr, 0));
    EXPECT_EQ(count_of(read_text(server_log_), ": staged "), 1u);

    // Another content version is another registration: offered again.
    ask(app, "register demo 1 1.5 0", "register");
    ask(app, "check", "check");
    EXPECT_TRUE(wait_line(app, "new_content", nullptr));
}

TEST_F(ServerE2e, a_decline_keeps_the_previously_active_version) {
    add_source("demo", "2.0", 1);
    start_server();
    child &owner = start_client();
    ask(owner, "register demo 1 1.0 1", "register");
    ask(owner, "check", "check");
    ASSERT_TRUE(
        wait_until([&] { return ask(owner, "version demo 1", "version") == "version 0 2.0"; }));
    add_source("demo", "3.0", 1);
    ask(owner, "check", "check");
    ASSERT_TRUE(
        wait_until([&] { return ask(owner, "version demo 1", "version") == "version 0 3.0"; }));
    // 3.0 is withdrawn: 2.0, the previously active, is the newest again.
    test_support::remove_tree(source_ + "/demo/3.0");
    child &other = start_client();
    ask(other, "register demo 1 1.0 0", "register");
    ask(other, "check", "check");
    ASSERT_TRUE(wait_line(other, "new_content", nullptr));
    ASSERT_TRUE(settled(other));
    EXPECT_TRUE(exists(asset_dir("demo") + "/versions/2.0/asset_bundle.mf"));
    EXPECT_EQ(e2e::link_target(asset_dir("demo") + "/active"), "versions/3.0");
}

TEST_F(ServerE2e, pruning_keeps_the_active_the_previous_and_every_unanswered_offer) {
    add_source("demo", "2.0", 1);
    add_source("demo", "2.5", 2);  // for the other type version
    start_server();
    child &mover = start_client();
    child &waiter = start_client();
    ask(mover, "register demo 1 1.0 1", "register");
    ask(waiter, "register demo 2 1.0 defer", "register");
    ASSERT_TRUE(wait_until([&] { return registered_twice("demo"); }));
    // Each activation of the mover prunes; the waiter never answers.
    for (const std::string version : {"2.0", "3.0", "4.0"}) {
        SCOPED_TRACE(version);
        add_source("demo", version, 1);
        ask(mover, "check", "check");
        std::string active = asset_dir("demo") + "/active";
        ASSERT_TRUE(wait_until([&] { return e2e::link_target(active) == "versions/" + version; }));
    }
    ASSERT_TRUE(wait_line(waiter, "new_content", nullptr));
    std::vector<std::string> kept;
    EXPECT_TRUE(wait_until([&] {
        kept.clear();
        for (const std::string &entry : e2e::list_tree(asset_dir("demo") + "/versions"))
            if (entry.find('/') == std::string::npos) kept.push_back(entry);
        return kept == std::vector<std::string>{"2.5", "3.0", "4.0"};
    })) << testing::PrintToString(kept);
}

TEST_F(ServerE2e, a_source_version_without_a_valid_type_version_is_refused) {
    add_source("demo", "1.5", 0);
    const std::map<std::string, std::string> manifests = {
        {"2.0", "content_version: 2.0\ntype_id: e2e.sample\n"},
        {"3.0", "content_version: 3.0\ntype_version: zero\n"},
        {"4.0", "content_version: 4.0\ntype_version: 4294967296\n"},
        {"5.0", "content_version: 5.0\ntype_version: 0x0\n"},
        {"6.0", "content_version: 6.0\ntype_version: -0\n"},
        // The first line decides, as for the library.
        {"7.0", "content_version: 7.0\ntype_version:\ntype_version: 0\n"},
    };
    for (const auto &[version, text] : manifests)
        test_support::write_file(source_ + "/demo/" + version + "/asset_bundle.mf", text);
    start_server();
    child &app = start_client();
    ask(app, "register demo 0 1.0 defer", "register");
    ask(app, "check", "check");
    std::string line;
    ASSERT_TRUE(wait_line(app, "new_content", &line));
    EXPECT_EQ(line, "new_content demo " + asset_dir("demo") + "/versions/1.5 - 1 1.5");
    EXPECT_EQ(
        count_of(read_text(server_log_), "refused: its manifest states no valid type_version"),
        manifests.size());
}

// The source rewrites a version's manifest to another type version after it
// was staged: the staged copy still states the old one and is not what a
// registration of the new type version is offered or activates.
TEST_F(ServerE2e, a_staged_copy_of_another_type_version_is_not_offered) {
    add_source("demo", "2.0", 2);
    start_server();
    child &older = start_client();
    ask(older, "register demo 2 1.0 defer", "register");
    ask(older, "check", "check");
    ASSERT_TRUE(wait_line(older, "new_content", nullptr));
    add_source("demo", "2.0", 1);
    child &app = start_client();
    ask(app, "register demo 1 1.0 defer", "register");
    ask(app, "check", "check");
    ASSERT_TRUE(settled(app));
    EXPECT_FALSE(wait_line(app, "new_content", nullptr, 0));
    ask(app, "complete demo 2.0 1", "complete");
    ASSERT_TRUE(settled(app));
    EXPECT_FALSE(exists(asset_dir("demo") + "/active"));
    EXPECT_NE(read_text(server_log_).find("states type version 2, not 1; not offered"),
              std::string::npos);
}

// The access policy, seen by clients that run under another uid: the test
// process forks, and the child drops to the case's uid and groups before it
// connects (foreign_client.h).

using e2e::foreign_client;
using e2e::nobody;
using e2e::other_gid;
using e2e::socket_gid;

enum class request { register_bundle, check, activate };

struct policy_case {
    const char *name;
    std::vector<std::string> settings;
    std::vector<gid_t> groups;  // of the client, which runs as nobody
    request what;
    std::string bundle;
    bool allowed;
};

void PrintTo(const policy_case &c, std::ostream *out) { *out << c.name; }

class ServerPolicy : public ServerE2e, public testing::WithParamInterface<policy_case> {};

TEST_P(ServerPolicy, a_request_is_handled_only_when_the_policy_allows_it) {
    if (!test_support::can_switch_users(nobody)) GTEST_SKIP() << "needs root to run clients under another uid";
    const policy_case &c = GetParam();
    add_source(c.bundle, "2.0", 1);
    start_server(c.settings);
    ASSERT_EQ(chmod(runtime_dir_.c_str(), 0755), 0);
    foreign_client client;
    bool allowed = false;
    switch (c.what) {
        case request::register_bundle: {
            client.start(socket_path(), nobody, c.groups, {c.bundle, 0, false});
            ASSERT_EQ(client.result(), "not offered");
            // Written by the journal's thread once allowed; a denial is logged at once.
            ASSERT_TRUE(wait_until([&] {
                return !persisted(c.bundle).empty() ||
                       read_text(server_log_).find("(uid 65534) may not") != std::string::npos;
            }));
            std::string line = persisted(c.bundle);
            allowed = !line.empty();
            // Recorded under the client's uid.
            EXPECT_TRUE(!allowed || line.find(" 65534 1 0 =") != std::string::npos) << line;
            break;
        }
        case request::check: {
            child &app = start_client();  // root's application, which may register
            ask(app, "register " + c.bundle + " 1 1.0 defer", "register");
            ASSERT_TRUE(wait_until([&] { return !persisted(c.bundle).empty(); }));
            client.start(socket_path(), nobody, c.groups, {"", 1, false});
            ASSERT_EQ(client.result(), "not offered");
            // A check is taken (logged) before the client's last request.
            allowed = read_text(server_log_).find("check and download") != std::string::npos;
            if (allowed) EXPECT_TRUE(wait_line(app, "new_content", nullptr));
            else EXPECT_FALSE(exists(asset_dir(c.bundle) + "/versions"));
            break;
        }
        case request::activate:
            client.start(socket_path(), nobody, c.groups, {c.bundle, 1, true});
            ASSERT_EQ(client.result(), "offered");
            // The activation is a job of the storage writer; a denial is logged at once.
            ASSERT_TRUE(wait_until([&] {
                return exists(asset_dir(c.bundle) + "/active") ||
                       read_text(server_log_).find("(uid 65534) may not") != std::string::npos;
            }));
            allowed = exists(asset_dir(c.bundle) + "/active");
            break;
    }
    EXPECT_EQ(allowed, c.allowed);
    bool logged = read_text(server_log_).find("(uid 65534) may not") != std::string::npos;
    EXPECT_EQ(logged, !c.allowed);
}

const std::vector<std::string> group_socket = {"--socket-group", std::to_string(socket_gid)};
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string> &more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}
// Anyone may connect; only the policy decides.
const std::vector<std::string> open_socket = with(group_socket, {"--socket-mode", "0666"});

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerPolicy,
    testing::Values(
        policy_case{
            "member_registers", group_socket, {socket_gid}, request::register_bundle, "demo", true},
        policy_case{"stranger_registers", open_socket, {}, request::register_bundle, "demo", false},
        policy_case{"member_checks", group_socket, {socket_gid}, request::check, "demo", true},
        policy_case{"stranger_checks", open_socket, {}, request::check, "demo", false},
        policy_case{"offered_member_activates",
                    group_socket,
                    {socket_gid},
                    request::activate,
                    "demo",
                    true},
        policy_case{"user_registers_a_matching_name",
                    with(open_socket, {"--allow-register", "user:65534 demo-* extra"}),
                    {},
                    request::register_bundle,
                    "demo-x",
                    true},
        policy_case{"user_registers_another_name",
                    with(open_socket, {"--allow-register", "user:65534 demo-* extra"}),
                    {},
                    request::register_bundle,
                    "other",
                    false},
        policy_case{"user_given_checks",
                    with(open_socket, {"--allow-check", "user:65534"}),
                    {},
                    request::check,
                    "demo",
                    true},
        policy_case{"member_without_checks",
                    with(group_socket, {"--allow-check", "user:0"}),
                    {socket_gid},
                    request::check,
                    "demo",
                    false},
        policy_case{"member_of_the_activating_group",
                    with(group_socket, {"--allow-activate", "group:4243 demo"}),
                    {socket_gid, other_gid},
                    request::activate,
                    "demo",
                    true},
        policy_case{"member_outside_the_activating_group",
                    with(group_socket, {"--allow-activate", "group:4243 demo"}),
                    {socket_gid},
                    request::activate,
                    "demo",
                    false},
        policy_case{"activating_group_for_other_bundles",
                    with(group_socket, {"--allow-activate", "group:4243 other-*"}),
                    {socket_gid, other_gid},
                    request::activate,
                    "demo",
                    false}),
    [](const testing::TestParamInfo<policy_case> &info) { return std::string(info.param.name); });

TEST_F(ServerE2e, denied_requests_are_logged_within_the_connections_log_budget) {
    if (!test_support::can_switch_users(nobody)) GTEST_SKIP() << "needs root to run clients under another uid";
    start_server({"--socket-mode", "0666"});
    ASSERT_EQ(chmod(runtime_dir_.c_str(), 0755), 0);
    {
        foreign_client client;
        client.start(socket_path(), nobody, {}, {"", 1000, false});
        ASSERT_EQ(client.result(), "not offered");
    }
    // What was left out is counted: by one line once the connection has
    // closed, or (under load, when the budget refills before the end) with
    // the next line the budget allows.
    ASSERT_TRUE(wait_until(
        [&] { return read_text(server_log_).find(" were dropped") != std::string::npos; }));
    size_t logged = count_of(read_text(server_log_), "(uid 65534) may not ask for checks");
    EXPECT_GT(logged, 0u);
    EXPECT_LT(logged, 300u);
}

// A registration restored after a restart whose policy no longer lets its
// user register: when the process registers it again (as the library does
// on the server's request) and is denied, the restored one goes too, so it
// is offered nothing any more.
TEST_F(ServerE2e, a_restored_registration_that_the_policy_now_denies_goes_with_the_denial) {
    if (!test_support::can_switch_users(nobody)) GTEST_SKIP() << "needs root to run clients under another uid";
    add_source("demo", "2.0", 1);
    start_server(with(open_socket, {"--allow-register", "user:65534"}));
    ASSERT_EQ(chmod(runtime_dir_.c_str(), 0755), 0);
    int said[2], go[2];
    ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        auto tell = [&](const char *what) {
            if (write(said[1], what, 1) != 1) _exit(1);
        };
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(1);
        cmdbuf reg{}, fence{};
        asset_bundle_intern::gen_msg_register(&reg, 1, "demo", "1.0", 1, 0);
        asset_bundle_intern::gen_msg_unregister(&fence, 2, "fence");
        raw_peer peer;
        if (!peer.connect_to(socket_path()) || !peer.send_msg(reg) || !peer.send_msg(fence) ||
            peer.receive().empty())
            _exit(1);
        tell("r");
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(1);
        // The new server asks for the restored registration again.
        if (!peer.connect_to(socket_path()) || peer.receive().empty() || !peer.send_msg(reg) ||
            !peer.send_msg(fence) || peer.receive().empty())
            _exit(1);
        tell("a");
        for (std::vector<uint8_t> packet = peer.receive(2000); !packet.empty();
             packet = peer.receive(2000))
            if (packet.size() >= 5 && packet[4] == 4) tell("o");  // MSG_NEW_CONTENT
        tell("n");
        _exit(0);
    }
    close(said[1]);
    close(go[0]);
    char byte = 0;
    ASSERT_EQ(read(said[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'r');
    ASSERT_TRUE(wait_until([&] { return !persisted("demo").empty(); }));
    server_.stop(SIGKILL);
    start_server(open_socket);  // the default policy: members of the socket's group only
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(read(said[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'a');
    child &root_app = start_client();
    ask(root_app, "check", "check");
    ASSERT_EQ(read(said[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'n') << "the denied process was told of new content";
    int status = 0;
    waitpid(pid, &status, 0);
    close(said[0]);
    close(go[1]);
    EXPECT_TRUE(wait_until([&] { return persisted("demo").empty(); }));
}

TEST_F(ServerE2e, a_bad_policy_line_stops_the_server_at_start) {
    const std::map<std::string, std::string> lines = {
        {"allow_register = user:no-such-user-here demo", "no such user \"no-such-user-here\""},
        {"allow_activate = group:no-such-group-here", "no such group \"no-such-group-here\""},
        {"allow_check = group:0 demo", "a check names no bundle"},
        {"allow_register = demo", "a rule starts with *, user:NAME or group:NAME"},
        {"allow_check =", "needs a subject"},
    };
    for (const auto &[line, why] : lines) {
        SCOPED_TRACE(line);
        std::string config = scratch_ + "/server.conf";
        test_support::write_file(config, "# policy\n" + line + "\n");
        ASSERT_EQ(chmod(config.c_str(), 0644), 0);  // whatever the umask
        std::vector<std::string> argv = {ASSET_BUNDLE_SERVER_PATH, "--config", config, "--source",
                                         source_};
        child server = e2e::spawn(argv, server_log_, false);
        int status = e2e::wait_exit(server);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_NE(read_text(server_log_).find(config + ":2: "), std::string::npos);
        EXPECT_NE(read_text(server_log_).find(why), std::string::npos);
    }
}
