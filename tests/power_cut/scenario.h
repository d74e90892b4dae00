// A power-cut scenario: the state it starts from, the run that is cut at
// some moment, and what the frozen image must show afterwards. The runner
// (cut_runner.h) mounts the test filesystem at the test paths, runs the
// scenario, cuts the disk, and mounts the repaired copy for the checks.
#ifndef ASSET_BUNDLE_TESTS_POWER_CUT_SCENARIO_H
#define ASSET_BUNDLE_TESTS_POWER_CUT_SCENARIO_H

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "child_process.h"
#include "clock.h"
#include "private_var.h"
#include "server_process.h"
#include "test_files.h"

namespace power_cut {

class cut_disk;

// The test filesystem during a run: mounted at test_mount, its storage/
// bound over the server's storage area /var/asset_bundle, its state/ the
// server's state directory (the download area in it), its repo/ the
// publisher's output.
constexpr const char *test_mount = "/var/power_cut";
constexpr const char *test_storage = "/var/power_cut/storage";
constexpr const char *test_state = "/var/power_cut/state";
constexpr const char *test_repo = "/var/power_cut/repo";
constexpr const char *storage_area = "/var/asset_bundle";

struct programs {
    std::string server, client, publisher, disk;
};
// Those of this build.
programs built_programs();

using violations = std::vector<std::string>;

using test_support::count_of;

// What a run has at hand: the programs, a scratch directory outside the
// test filesystem (logs, the runtime directory), and the children it
// starts, every one reaped at the end. Those that write to the test
// filesystem are killed at the cut; every wait ends at the cut too.
class run_context {
public:
    // `disk` is null for a run that is not cut (the preparation, a recovery).
    run_context(cut_disk *disk, const programs &bin, const std::string &scratch);
    ~run_context();
    run_context(const run_context &) = delete;
    run_context &operator=(const run_context &) = delete;

    bool cut() const;
    const programs &bin;
    const std::string scratch;

    // Starts the server with `args` after the settings every run shares
    // (no settings file, the state directory, --verbose) and waits for
    // its READY=1. False when it did not get ready (also at the cut).
    bool start_server(const std::vector<std::string> &args);
    const test_support::server_process &server() const { return server_; }
    std::string server_log() const { return scratch + "/server.log"; }
    // The applications' socket of the server.
    std::string server_socket() const { return runtime_dir_ + "/asset_bundle_api_server"; }
    // SIGTERM, and waits for the server to end: 0 when it exited with 0.
    int stop_server();

    // A test client (the library on the Linux platform); not killed at
    // the cut, since it writes nothing to the disk. Null when it did not
    // start.
    test_support::child *start_client();
    // Runs a program that writes to the test filesystem to its end (or the
    // cut): its exit code, -1 when killed.
    int run_victim(const std::vector<std::string> &argv, const std::string &log);

    // The first line of `c` from now on that starts with `prefix`; false
    // at the cut or after `timeout_ms`.
    bool wait_line(test_support::child &c, const std::string &prefix, std::string *line = nullptr,
                   int timeout_ms = test_support::default_timeout_ms);
    // Sends `command` and waits for its reply (as wait_line).
    bool ask(test_support::child &c, const std::string &command, const std::string &reply,
             std::string *line = nullptr);
    // How often the server's log holds `text` by now.
    size_t log_count(const std::string &text) const;
    // Waits until the server's log holds `text` `count` times (as wait_line).
    bool wait_log(const std::string &text, size_t count = 1,
                  int timeout_ms = test_support::default_timeout_ms);

    // Kills and reaps every child.
    void end();

    // What went wrong in the run other than the cut (the server did not
    // start, say), or "".
    const std::string &failure() const { return failure_; }

    // From now on the server and the programs run_victim starts run under
    // strace, which writes each of their syncs to `file`.
    void trace_syncs(const std::string &file) { trace_file_ = file; }

private:
    // Waits until the victim `pid` has ended (killing it after timeout_ms)
    // and takes it off the victims: then it may be reaped.
    void let_go(pid_t pid, int timeout_ms);

    cut_disk *disk_;
    std::string runtime_dir_ = test_support::make_temp_dir("pc-run");
    test_support::server_process server_;
    std::deque<test_support::child> clients_;
    std::string failure_;
    std::string trace_file_;
};

struct check_context {
    std::string root;        // the repaired copy, read-only: root/storage, root/state, root/repo
    std::string server_log;  // the log of the run that was cut (empty without a server)
};

class scenario {
public:
    virtual ~scenario() = default;
    virtual const char *name() const = 0;
    // Once per program: what lives outside the test filesystem (sources,
    // keys, an origin), in `dir`.
    virtual bool set_up(const std::string &dir, std::string *why) = 0;
    // The state the cuts start from, made on a fresh test filesystem.
    virtual bool prepare(run_context &ctx, std::string *why) = 0;
    // The run that is cut.
    virtual void run(run_context &ctx) = 0;
    // Right after the cut, with the run's children still there (the
    // writers dead): what they reported before it. Nothing by default.
    virtual void after_cut(run_context &ctx) { (void)ctx; }
    // What the frozen image must show, on its repaired copy.
    virtual void check(const check_context &ctx, violations &out) = 0;
    // With the repaired copy mounted read-write at the test paths: what a
    // server started on it must finish. Nothing by default.
    virtual void recover(run_context &ctx, violations &out) {
        (void)ctx;
        (void)out;
    }
    virtual bool wants_recovery() const { return false; }
};

}  // namespace power_cut

#endif
