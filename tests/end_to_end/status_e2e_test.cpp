// The status endpoint with the real server, the real library (the e2e test
// client) and the asset-bundle tool as a process: the states of a bundle
// along its whole road, the tool's forms, and what a user that may not
// register a bundle is shown of it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "other_user.h"
#include "private_var.h"

namespace {

using e2e::ask;
using e2e::child;
using e2e::read_text;
using e2e::wait_line;
using e2e::wait_until;
using json = nlohmann::json;
using test_support::finished;

// The states a --follow --json stream reported for `bundle`, in order,
// each change once.
std::vector<std::string> states_of(const std::vector<json> &objects, const std::string &bundle) {
    std::vector<std::string> states;
    for (const json &o : objects)
        if (o.value("type", "") == "bundle" && o.value("bundle", "") == bundle &&
            (states.empty() || states.back() != o.value("state", "")))
            states.push_back(o.value("state", ""));
    return states;
}

// True when `wanted` appears in `states` in this order (others between).
bool passes_through(const std::vector<std::string> &states, const std::vector<std::string> &wanted) {
    size_t at = 0;
    for (const std::string &s : states)
        if (at < wanted.size() && s == wanted[at]) ++at;
    return at == wanted.size();
}

// Holds the first open of a directory by process `holder` until released;
// every other open of it goes through at once (fanotify permission events).
class open_gate {
public:
    open_gate(const std::string &dir, pid_t holder) : holder_(holder) {
        fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (fan_ < 0) {
            why_ = std::string("fanotify_init: ") + strerror(errno);
            return;
        }
        if (fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, dir.c_str()) !=
            0) {
            why_ = std::string("fanotify_mark: ") + strerror(errno);
            return;
        }
        thread_ = std::thread([this] { answer(); });
    }
    ~open_gate() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        release();
        if (fan_ >= 0) close(fan_);
    }
    // Empty when the gate works; else why not.
    const std::string &unavailable() const { return why_; }
    bool holding() const { return held_ >= 0; }
    void release() {
        int fd = held_.exchange(-1);
        if (fd < 0) return;
        allow(fd);
    }

private:
    void allow(int fd) {
        fanotify_response response{fd, FAN_ALLOW};
        if (write(fan_, &response, sizeof response) < 0) perror("fanotify response");
        close(fd);
    }
    void answer() {
        while (!stop_) {
            pollfd p{fan_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            alignas(fanotify_event_metadata) char buf[4096];
            ssize_t n = read(fan_, buf, sizeof buf);
            auto *event = reinterpret_cast<fanotify_event_metadata *>(buf);
            for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
                if (event->fd < 0) continue;
                if (event->pid == holder_ && !taken_) {
                    taken_ = true;
                    held_ = event->fd;
                } else {
                    allow(event->fd);
                }
            }
        }
    }
    pid_t holder_;
    int fan_ = -1;
    std::string why_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool taken_ = false;
    std::atomic<int> held_{-1};
};

class StatusE2e : public testing::Test {
protected:
    void SetUp() override {
        runtime_dir_ = test_support::make_temp_dir("ab-status-run");
        scratch_ = test_support::make_temp_dir("ab-status");
        chmod(runtime_dir_.c_str(), 0755);  // the tool, run as another user, reaches the sockets
        setenv("ASSET_BUNDLE_RUNTIME_DIR", runtime_dir_.c_str(), 1);
        setenv("ASSET_BUNDLE_TIME_SCALE", "0.02", 1);
        add_version("1.0");
    }
    void TearDown() override {
        for (child &c : clients_) e2e::stop(c, SIGKILL);
        if (server_.running()) server_.stop();
        if (HasFailure() || getenv("E2E_SHOW_LOG"))
            std::fprintf(stderr, "--- server log ---\n%s", read_text(log()).c_str());
        test_support::remove_tree(runtime_dir_);
        test_support::remove_tree(scratch_);
        test_support::remove_tree("/var/asset_bundle");
    }

    std::string log() const { return scratch_ + "/server.log"; }

    void add_version(const std::string &version) {
        std::string dir = scratch_ + "/source/demo/" + version;
        test_support::write_file(dir + "/asset_bundle.mf", e2e::manifest_text(version, 1));
        test_support::write_file(dir + "/data/payload", std::string(256 * 1024, 'p'));
    }

    void start_server(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> argv = {ASSET_BUNDLE_SERVER_PATH, "--config", "/dev/null",
                                         "--source", scratch_ + "/source", "--state-dir",
                                         scratch_ + "/state", "--verbose"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server_.start(argv, log(), scratch_)) << server_.why();
    }

    child &start_app(const std::string &bundle, const std::string &answer) {
        clients_.push_back(e2e::spawn({ASSET_BUNDLE_E2E_CLIENT_PATH},
                                      scratch_ + "/client" + std::to_string(clients_.size()), true));
        child &c = clients_.back();
        EXPECT_TRUE(wait_line(c, "ready", nullptr));
        EXPECT_EQ(ask(c, "register " + bundle + " 1 - " + answer, "register"), "register 0");
        // The library sends it once connected; a check asked for before it
        // arrives would find no registration.
        EXPECT_TRUE(wait_until([&] {
            return read_text(log()).find("registers bundle \"" + bundle + "\"") !=
                   std::string::npos;
        }));
        return c;
    }

    // Runs the tool to its end; as user `uid` when it is not 0, from a copy
    // that user can reach (the build tree may be out of its reach).
    finished run_tool(const std::vector<std::string> &args, uid_t uid = 0) {
        std::vector<std::string> argv = {ASSET_BUNDLE_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::child_options o;
        o.pipe_stdout = o.pipe_stderr = true;
        o.uid = uid;
        if (uid != 0) {
            if (!tool_copy_) tool_copy_ = std::make_unique<test_support::program_copy>(argv[0]);
            EXPECT_TRUE(tool_copy_->ok()) << tool_copy_->why();
            argv[0] = tool_copy_->path();
            o.env = tool_copy_->env();
        }
        child c = e2e::spawn(argv, o);
        return test_support::finish(c);
    }

    // The objects `asset-bundle status --follow --json` printed so far.
    std::vector<json> followed(child &follower) {
        for (const std::string &line : e2e::take_lines(follower, "{"))
            objects_.push_back(json::parse(line));
        return objects_;
    }

    std::string runtime_dir_, scratch_;
    test_support::server_process server_;
    std::unique_ptr<test_support::program_copy> tool_copy_;
    std::deque<child> clients_;
    std::vector<json> objects_;
};

TEST_F(StatusE2e, a_bundle_goes_from_checking_to_awaiting_answers_to_active) {
    start_server();
    clients_.push_back(e2e::spawn({ASSET_BUNDLE_TOOL_PATH, "status", "--follow", "--json"},
                                  scratch_ + "/follower.err", true));
    child &follower = clients_.back();
    child &app = start_app("demo", "defer");
    ASSERT_TRUE(wait_until([&] { return states_of(followed(follower), "demo") ==
                                        std::vector<std::string>{"idle"}; }));
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));
    ASSERT_TRUE(wait_until([&] {
        return !states_of(followed(follower), "demo").empty() &&
               states_of(objects_, "demo").back() == "awaiting_answers";
    }));
    ask(app, "complete demo 1.0 1", "complete");
    ASSERT_TRUE(wait_until([&] { return states_of(followed(follower), "demo").back() == "active"; }));
    std::vector<std::string> states = states_of(objects_, "demo");
    EXPECT_TRUE(passes_through(
        states, {"idle", "checking", "verifying", "awaiting_answers", "active"}))
        << testing::PrintToString(states);
    const json &last = objects_.back();
    EXPECT_EQ(last["active_version"], "1.0");
    EXPECT_TRUE(last["staged_version"].is_null());
    EXPECT_EQ(last["registrations"], 1);
    // The copy of the source folder is the progress: two files, 256 KiB and the manifest.
    EXPECT_EQ(last["objects_done"], 2);
    EXPECT_GT(last["bytes_done"].get<uint64_t>(), 256u * 1024);

    // The one-off forms of the tool say the same.
    finished table = run_tool({"status"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_NE(table.out.find("demo"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("active"), std::string::npos) << table.out;
    finished one = run_tool({"status", "demo", "--json"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    json all = json::parse(one.out);
    ASSERT_EQ(all["bundles"].size(), 1u);
    EXPECT_EQ(all["bundles"][0]["state"], "active");
}

TEST_F(StatusE2e, a_refused_version_is_the_bundles_last_error) {
    // A manifest that states another version than its directory.
    test_support::write_file(scratch_ + "/source/demo/2.0/asset_bundle.mf",
                             e2e::manifest_text("3.0", 1));
    start_server();
    child &app = start_app("demo", "1");
    ask(app, "check", "check");
    ASSERT_TRUE(wait_line(app, "new_content", nullptr));
    finished run = run_tool({"status", "demo", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    json bundle = json::parse(run.out)["bundles"][0];
    EXPECT_NE(bundle["last_error"].get<std::string>().find("2.0"), std::string::npos) << bundle;
    EXPECT_LE(std::abs(bundle["last_error_time"].get<int64_t>() - time(nullptr)), 60);
    finished table = run_tool({"status"});
    EXPECT_NE(table.out.find("demo: last error at "), std::string::npos) << table.out;
}

// Both processes told of 2.0 decline it while a check (asked for by a third
// that registered since) has found the staged copy and reads it: the copy
// stays for the third, which is told of it, and the declines leave no last
// error. The check's read of the copy is held until the declines are
// handled.
TEST_F(StatusE2e, a_decline_during_a_check_leaves_the_copy_to_the_check_and_no_last_error) {
    add_version("2.0");
    start_server();
    child &first = start_app("demo", "defer");
    child &second = start_app("demo", "defer");
    ask(first, "check", "check");
    ASSERT_TRUE(wait_line(first, "new_content", nullptr));
    ASSERT_TRUE(wait_line(second, "new_content", nullptr));

    open_gate gate("/var/asset_bundle/demo/versions/2.0", server_.pid());
    if (!gate.unavailable().empty()) GTEST_SKIP() << "no fanotify here: " << gate.unavailable();
    child &third = start_app("demo", "defer");
    ask(third, "check", "check");
    ASSERT_TRUE(wait_until([&] { return gate.holding(); })) << "the check never read the copy";
    ask(first, "complete demo 2.0 0", "complete");
    ask(second, "complete demo 2.0 0", "complete");
    // The server confirms the unregistration after it has handled the answer
    // sent before it on the same connection.
    ask(second, "register fence 1 - 1", "register");
    ask(second, "unregister fence", "unregister");
    ASSERT_TRUE(wait_until(
        [&] { return ask(second, "registered fence", "registered") == "registered 0"; }));
    gate.release();

    EXPECT_TRUE(wait_line(third, "new_content", nullptr)) << "the third was not told of 2.0";
    json bundle;
    ASSERT_TRUE(wait_until([&] {
        finished run = run_tool({"status", "demo", "--json"});
        bundle = run.exit_code == 0 ? json::parse(run.out)["bundles"][0] : json();
        return bundle.is_object() && bundle["state"] != "checking";
    }));
    EXPECT_TRUE(bundle["last_error"].is_null()) << bundle;
    EXPECT_TRUE(e2e::exists("/var/asset_bundle/demo/versions/2.0/asset_bundle.mf"));
}

// A check asked for while another runs waits for it: meanwhile the bundles
// it is for show as checking (not idle, as if nothing were to come), and it
// runs once the first one's job ends. The first check's read of the source
// is held.
TEST_F(StatusE2e, a_check_waiting_for_the_running_one_shows_its_bundles_as_checking) {
    start_server();
    open_gate gate(scratch_ + "/source/demo", server_.pid());
    if (!gate.unavailable().empty()) GTEST_SKIP() << "no fanotify here: " << gate.unavailable();
    child &first = start_app("demo", "1");
    ask(first, "check", "check");
    ASSERT_TRUE(wait_until([&] { return gate.holding(); })) << "the check never read the source";
    child &second = start_app("later", "1");
    ask(second, "check", "check");
    ASSERT_TRUE(wait_until([&] {
        return read_text(log()).find("waits for the staging under way") != std::string::npos;
    }));
    auto state_of = [&](const std::string &bundle) {
        finished run = run_tool({"status", bundle, "--json"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        json shown = run.exit_code == 0 ? json::parse(run.out)["bundles"] : json();
        return shown.is_array() && shown.size() == 1 ? shown[0].value("state", "") : "";
    };
    EXPECT_EQ(state_of("later"), "checking");
    gate.release();
    EXPECT_TRUE(wait_line(first, "new_content", nullptr));
    EXPECT_TRUE(wait_until([&] { return state_of("later") == "idle"; }));
    EXPECT_NE(read_text(log()).find("check and download: 2 registration(s)"), std::string::npos)
        << "the waiting check never ran";
}

// A user that may register only other-* bundles sees only those, is denied
// the others by name, and a user whom the socket's mode keeps out is told so.
TEST_F(StatusE2e, a_reader_sees_only_the_bundles_it_may_register) {
    const uid_t nobody = 65534;
    if (!test_support::can_switch_users())
        GTEST_SKIP() << "needs root to run the tool as another user";
    start_server({"--socket-mode", "0666", "--allow-register", "user:65534 other-*"});
    start_app("demo", "1");
    start_app("other-maps", "1");
    finished all = run_tool({"status", "--json"}, nobody);
    ASSERT_EQ(all.exit_code, 0) << all.err;
    json shown = json::parse(all.out)["bundles"];
    ASSERT_EQ(shown.size(), 1u) << shown;
    EXPECT_EQ(shown[0]["bundle"], "other-maps");
    finished denied = run_tool({"status", "demo"}, nobody);
    EXPECT_EQ(denied.exit_code, 7);
    EXPECT_NE(denied.err.find("denies the status of 'demo'"), std::string::npos) << denied.err;
    EXPECT_EQ(denied.out, "");
    EXPECT_EQ(run_tool({"status", "--json"}).out.find("\"demo\"") != std::string::npos, true)
        << "root sees every bundle";

    server_.stop();
    start_server();  // mode 0660, group asset-bundle or root's: nobody is kept out
    finished kept_out = run_tool({"status"}, nobody);
    EXPECT_EQ(kept_out.exit_code, 7);
    EXPECT_NE(kept_out.err.find("permission denied"), std::string::npos) << kept_out.err;
    server_.stop();
    finished none = run_tool({"status"});
    EXPECT_EQ(none.exit_code, 6);
    EXPECT_NE(none.err.find("the server is not running"), std::string::npos) << none.err;
}

}  // namespace
