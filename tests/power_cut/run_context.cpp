/*
 * Starts the server, the clients and the one-shot programs of a scenario, on a disk that may be
 * cut at any moment. The server and the one-shot programs are registered with the cut_disk while
 * they run, and let_go takes them off again. Waits for lines and log text also end at a cut, so
 * after a false result cut() tells an expected end from a failure.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "cut_disk.h"
#include "private_var.h"
#include "scenario.h"
#include "test_files.h"

namespace power_cut {

namespace {

// `argv` under strace when `trace_file` is set: every sync of the program
// and its threads, with the path of its descriptor.
std::vector<std::string> traced(const std::string &trace_file, std::vector<std::string> argv) {
    if (trace_file.empty()) return argv;
    std::vector<std::string> strace = {
        "/usr/bin/strace", "-f", "-qq", "-y", "-o", trace_file,
        "-e", "trace=fsync,fdatasync,syncfs,sync_file_range,sync,msync"};
    // The spawned pid is now strace's, which is why stop_server looks up the program below it.
    argv.insert(argv.begin(), strace.begin(), strace.end());
    return argv;
}

// The child of `tracer` (strace's one program), or `tracer` when none.
pid_t traced_child(pid_t tracer) {
    std::string children = test_support::read_text("/proc/" + std::to_string(tracer) + "/task/" +
                                                   std::to_string(tracer) + "/children");
    // The file lists pids separated by spaces and atoi takes the first; an empty list gives 0, so
    // the tracer itself is returned.
    pid_t child = pid_t(atoi(children.c_str()));
    return child > 0 ? child : tracer;
}

}  // namespace

programs built_programs() {
    return {ASSET_BUNDLE_SERVER_PATH, ASSET_BUNDLE_E2E_CLIENT_PATH, ASSET_BUNDLE_PUBLISHER_PATH,
            ASSET_BUNDLE_POWER_CUT_DISK_PATH};
}

run_context::run_context(cut_disk *disk, const programs &programs, const std::string &dir)
    : bin(programs), scratch(dir), disk_(disk) {
    mkdir(scratch.c_str(), 0755);
    // Socket paths are short: the runtime directory is one of its own.
    setenv("ASSET_BUNDLE_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    setenv("ASSET_BUNDLE_TIME_SCALE", "0.05", 1);
    // The origin is on 127.0.0.1: never through a proxy of the machine.
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
}

run_context::~run_context() {
    // The server must be dead before its runtime directory is removed.
    end();
    test_support::remove_tree(runtime_dir_);
}

bool run_context::cut() const { return disk_ != nullptr && disk_->cut(); }

bool run_context::start_server(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {bin.server, "--config", "/dev/null", "--state-dir", test_state,
                                     "--verbose"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!server_.launch(traced(trace_file_, argv), server_log(), runtime_dir_)) {
        failure_ = server_.why();
        return false;
    }
    const pid_t pid = server_.pid();
    // Registered before the wait for readiness, so that a cut during startup reaches the server
    // too.
    if (disk_ != nullptr) disk_->add_victim(pid);
    // The cut kills it: the wait ends then too.
    if (server_.wait_ready()) return true;
    if (!cut()) failure_ = server_.why() + ": " + test_support::read_text(server_log());
    // let_go comes before wait_exit: once the status is collected the system may reuse the pid,
    // which must not still be listed as a victim.
    let_go(pid, 0);
    server_.wait_exit();
    return false;
}

int run_context::stop_server() {
    if (!server_.running()) return -1;
    const pid_t pid = server_.pid();
    // strace ends after its child and passes on the exit status, so the wait below still watches
    // strace's pid.
    kill(trace_file_.empty() ? pid : traced_child(pid), SIGTERM);
    let_go(pid, test_support::default_timeout_ms);
    return test_support::exit_code(server_.wait_exit()) == 0 ? 0 : -1;
}

test_support::child *run_context::start_client() {
    std::string log = scratch + "/client" + std::to_string(clients_.size()) + ".log";
    // Stored before the wait for "ready", so end() also stops a client that never gets there.
    clients_.push_back(test_support::spawn({bin.client}, log, true));
    test_support::child &c = clients_.back();
    if (c.pid > 0 && wait_line(c, "ready")) return &c;
    if (!cut()) failure_ = "a client did not start";
    return nullptr;
}

int run_context::run_victim(const std::vector<std::string> &argv, const std::string &log) {
    test_support::child victim = test_support::spawn(traced(trace_file_, argv), log, false);
    if (victim.pid <= 0) return -1;
    if (disk_ != nullptr) disk_->add_victim(victim.pid);
    let_go(victim.pid, 120000);
    return test_support::exit_code(test_support::wait_exit(victim));
}

// Waits up to timeout_ms for a normal exit, then kills; the pid stays a victim until that wait is
// over.
void run_context::let_go(pid_t pid, int timeout_ms) {
    if (!test_support::wait_until([&] { return test_support::has_exited(pid); }, timeout_ms)) {
        kill(pid, SIGKILL);
        test_support::wait_until([&] { return test_support::has_exited(pid); });
    }
    if (disk_ != nullptr) disk_->remove_victim(pid);
}

bool run_context::wait_line(test_support::child &c, const std::string &prefix, std::string *line,
                            int timeout_ms) {
    int64_t deadline = test_support::now_ms() + timeout_ms;
    while (!cut()) {
        // Slices of 50 ms let a cut be noticed soon. With timeout_ms 120 and no line, they end
        // near 50, 100 and 150 ms, and the third finds the deadline past.
        if (test_support::wait_line(c, prefix, line, 50)) return true;
        if (test_support::now_ms() >= deadline) return false;
    }
    return false;
}

bool run_context::ask(test_support::child &c, const std::string &command, const std::string &reply,
                      std::string *line) {
    return test_support::send_line(c, command) && wait_line(c, reply, line);
}

size_t run_context::log_count(const std::string &text) const {
    return count_of(test_support::read_text(server_log()), text);
}

bool run_context::wait_log(const std::string &text, size_t count, int timeout_ms) {
    // A cut ends the wait early and the last test turns that into false. The count covers the
    // whole log: to await one more line after 2, pass 3.
    return test_support::wait_until([&] { return cut() || log_count(text) >= count; }, timeout_ms) &&
           !cut();
}

void run_context::end() {
    server_.stop(SIGKILL);
    for (test_support::child &c : clients_)
        if (c.pid > 0) test_support::stop(c, SIGKILL);
}

}  // namespace power_cut
