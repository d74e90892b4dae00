#include "worst_moment.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <sstream>

#include "e2e_harness.h"
#include "private_var.h"

namespace e2e {

namespace {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A "Vm...:" figure of /proc/PID/status, in kB.
long status_kb(pid_t pid, const std::string &field) {
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return 0;
}

struct run_dirs {
    std::string runtime, scratch;
    ~run_dirs() {
        test_support::remove_tree(runtime);
        test_support::remove_tree(scratch);
    }
};

}  // namespace

worst_moment_result run_worst_moment(const worst_moment_options &o) {
    worst_moment_result r;
    r.expected = size_t(o.processes) * size_t(o.registrations);
    run_dirs dirs{test_support::make_temp_dir("ab-worst-run"), test_support::make_temp_dir("ab-worst")};
    const std::string state = dirs.scratch + "/state", log = dirs.scratch + "/server.log";
    const std::string journal = state + "/registrations";
    const std::string socket = dirs.runtime + "/asset_bundle_api_server";
    test_support::write_file(dirs.scratch + "/source/.keep", "");
    setenv("ASSET_BUNDLE_RUNTIME_DIR", dirs.runtime.c_str(), 1);
    setenv("ASSET_BUNDLE_TIME_SCALE", o.time_scale.c_str(), 1);
    const std::vector<std::string> server_argv = {o.server_path,         "--config", "/dev/null",
                                                  "--source",            dirs.scratch + "/source",
                                                  "--state-dir",         state};
    child server;
    std::deque<child> clients;
    auto fail = [&](const std::string &why) {
        r.error = why;
        for (child &c : clients) stop(c, SIGKILL);
        if (server.pid > 0) stop(server, SIGKILL);
        return r;
    };
    auto start_server = [&] {
        server = spawn(server_argv, log, false);
        return server.pid > 0 && wait_until([&] { return exists(socket); });
    };
    if (!start_server()) return fail("the server did not start");
    for (int i = 0; i < o.processes; ++i)
        clients.push_back(spawn({o.client_path}, dirs.scratch + "/clients.log", true));
    for (child &c : clients)
        if (!wait_line(c, "ready", nullptr)) return fail("a client did not start");

    // The first half registers with the server running and is written to
    // its journal; the second half while it is stopped: their packets wait
    // in its queues (or in the libraries, when the queues and the listen
    // backlog are full).
    auto order = [&](size_t i) {
        return send_line(clients[i], "register_many wm" + std::to_string(i) + " " +
                                         std::to_string(o.registrations));
    };
    auto confirmed = [&](size_t i) {
        std::string line;
        return wait_line(clients[i], "register_many", &line) && line == "register_many 0";
    };
    size_t half = clients.size() / 2;
    for (size_t i = 0; i < half; ++i) order(i);
    for (size_t i = 0; i < half; ++i)
        if (!confirmed(i)) return fail("a registration call failed");
    if (!wait_until([&] {
            return journal_registrations(journal).size() == half * size_t(o.registrations);
        }))
        return fail("the first half was not written");
    kill(server.pid, SIGSTOP);
    for (size_t i = half; i < clients.size(); ++i) order(i);
    for (size_t i = half; i < clients.size(); ++i)
        if (!confirmed(i)) return fail("a registration call failed");
    usleep(100 * 1000);

    r.durable_before_kill = journal_registrations(journal).size();
    stop(server, SIGKILL);
    int64_t killed_at = now_ms();
    unlink(socket.c_str());  // so that the wait below is for the new server
    if (!start_server()) return fail("the server did not start again");
    r.restored = journal_registrations(journal).size();
    bool all = wait_until([&] { return journal_registrations(journal).size() == r.expected; },
                          o.timeout_ms);
    r.recovery_ms = now_ms() - killed_at;
    r.held = journal_registrations(journal).size();
    r.rss_kb = status_kb(server.pid, "VmRSS");
    r.peak_rss_kb = status_kb(server.pid, "VmHWM");
    r.journal_file_bytes = read_text(journal).size();
    stop(server, SIGTERM);
    std::string text = read_text(log);
    size_t at = text.rfind("stopped; ");
    if (at != std::string::npos) r.journal_bytes = std::stoull(text.substr(at + 9));
    for (child &c : clients) stop(c, SIGKILL);
    r.ok = all;
    if (!all) r.error = "not every registration came back";
    return r;
}

std::string describe(const worst_moment_result &r) {
    std::ostringstream out;
    out << (r.ok ? "ok" : "FAILED: " + r.error) << ": " << r.held << "/" << r.expected
        << " registered again in " << r.recovery_ms << " ms (durable before the kill "
        << r.durable_before_kill << ", restored " << r.restored << "); server RSS " << r.rss_kb
        << " kB, peak " << r.peak_rss_kb << " kB; journal " << r.journal_bytes
        << " bytes written, file " << r.journal_file_bytes << " bytes";
    return out.str();
}

}  // namespace e2e
