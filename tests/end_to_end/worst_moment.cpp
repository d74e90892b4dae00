/*
 * Measures how a server gets its registrations and pending messages back after being killed at two
 * bad moments, using real client processes. The first phase counts registrations in the journal
 * file before the kill, right after the restart and at the end of the wait. If they came back and
 * something is due, a second phase kills the server during a burst of checks and tallies
 * deliveries separately for the run before that kill and the run after it. The split depends on
 * order: old messages are drained before the next server starts. The figures gather in one result,
 * which a formatter turns into a line of text.
 */
#include "worst_moment.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>

#include "e2e_harness.h"
#include "private_var.h"

namespace e2e {

namespace {

// A "Vm...:" figure of /proc/PID/status, in kB.
long status_kb(pid_t pid, const std::string &field) {
    // The name must be followed directly by a colon to match, so a longer field with the same
    // beginning is not taken. stol skips the padding and stops at the unit. A process that has
    // gone, or a missing field, gives 0.
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return 0;
}

// The sockets a process holds open now ("socket:[INODE]").
std::set<std::string> sockets_of(pid_t pid) {
    std::set<std::string> sockets;
    std::error_code ec;
    // With the error code passed in, a process directory that cannot be opened gives an empty set
    // instead of an exception.
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = link_target(entry.path().string());
        if (target.rfind("socket:", 0) == 0) sockets.insert(target);
    }
    return sockets;
}

// User and system time of a process, in milliseconds.
int64_t cpu_ms(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces and parentheses, so counting starts
    // after the last closing one. The text two characters further on begins with field 3, which is
    // why the loop below starts at 3.
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15 of stat(5)
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    // Clock ticks to milliseconds: at 100 ticks per second, 250 ticks become 2500 ms.
    return int64_t((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

// The new-content messages each process received, by server run: "I NAME
// VERSION" -> how many times.
using deliveries = std::map<std::string, int>;

// Adds to the tallies already in the map but returns just the messages taken by this call, so
// callers sum the results over repeated polls.
size_t collect(std::deque<child> &clients, deliveries &into) {
    size_t count = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        take_lines(clients[i], "check");  // the replies to the orders
        for (const std::string &line : take_lines(clients[i], "new_content ")) {
            std::istringstream fields(line);
            std::string word, name, first, second, flag, version;
            fields >> word >> name >> first >> second >> flag >> version;
            ++into[std::to_string(i) + " " + name + " " + version];
            ++count;
        }
    }
    return count;
}

// Must spell the same key that collect builds from a received message: process 3, registration 0
// gives "3 wm3-0 2.0". A difference in either place would make delivered messages count as both
// missing and unexpected.
std::string due_key(size_t process, int registration) {
    return std::to_string(process) + " wm" + std::to_string(process) + "-" +
           std::to_string(registration) + " 2.0";
}

// Declared before the server and the clients in the run, so it is destroyed after them and the
// directories outlive both on every return path.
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
    // Widened before multiplying, so the product is not computed in int.
    r.expected = size_t(o.processes) * size_t(o.registrations);
    run_dirs dirs{test_support::make_temp_dir("ab-worst-run"), test_support::make_temp_dir("ab-worst")};
    const std::string state = dirs.scratch + "/state", log = dirs.scratch + "/server.log";
    const std::string journal = state + "/registrations";
    test_support::write_file(dirs.scratch + "/source/.keep", "");
    // Set before the first process is started, because a child takes its environment at the moment
    // it is spawned.
    setenv("ASSET_BUNDLE_RUNTIME_DIR", dirs.runtime.c_str(), 1);
    setenv("ASSET_BUNDLE_TIME_SCALE", o.time_scale.c_str(), 1);
    const std::vector<std::string> server_argv = {o.server_path,         "--config", "/dev/null",
                                                  "--source",            dirs.scratch + "/source",
                                                  "--state-dir",         state};
    test_support::server_process server;
    std::deque<child> clients;
    // Early exits after this point go through here, so that neither clients nor a stopped server
    // are left running; SIGKILL also ends a process that is under SIGSTOP.
    auto fail = [&](const std::string &why) {
        r.error = why;
        for (child &c : clients) stop(c, SIGKILL);
        server.stop(SIGKILL);
        return r;
    };
    auto start_server = [&] { return server.start(server_argv, log, dirs.scratch); };
    if (!start_server()) return fail("the server did not start: " + server.why());
    for (int i = 0; i < o.processes; ++i)
        clients.push_back(spawn({o.client_path}, dirs.scratch + "/clients.log", true));
    for (child &c : clients)
        if (!wait_line(c, "ready", nullptr)) return fail("a client did not start");

    // The first half registers with the server running and is written to
    // its journal; the second half while it is stopped: their packets wait
    // in its queues (or in the libraries, when the queues and the listen
    // backlog are full).
    auto order = [&](size_t i) {
        // Sends without waiting for the reply, so the clients register at the same time; the
        // replies are read in a second loop.
        return send_line(clients[i], "register_many wm" + std::to_string(i) + " " +
                                         std::to_string(o.registrations));
    };
    auto confirmed = [&](size_t i) {
        std::string line;
        return wait_line(clients[i], "register_many", &line) && line == "register_many 0";
    };
    // With an odd number the second half is the larger: 5 clients split into 2 and 3.
    size_t half = clients.size() / 2;
    for (size_t i = 0; i < half; ++i) order(i);
    for (size_t i = 0; i < half; ++i)
        if (!confirmed(i)) return fail("a registration call failed");
    if (!wait_until([&] {
            return journal_registrations(journal).size() == half * size_t(o.registrations);
        }))
        return fail("the first half was not written");
    // A stopped process keeps its sockets open, so the kernel still queues packets for it while
    // nothing is read or written to the journal.
    kill(server.pid(), SIGSTOP);
    for (size_t i = half; i < clients.size(); ++i) order(i);
    for (size_t i = half; i < clients.size(); ++i)
        if (!confirmed(i)) return fail("a registration call failed");

    // Read while the server is stopped, so the count cannot move before the kill.
    r.durable_before_kill = journal_registrations(journal).size();
    server.stop(SIGKILL);
    int64_t killed_at = now_ms();
    if (!start_server()) return fail("the server did not start again: " + server.why());
    r.restored = journal_registrations(journal).size();
    // A timeout is not an early return: the figures below are still filled in, and the run is
    // reported as failed at the end.
    bool all = wait_until([&] { return journal_registrations(journal).size() == r.expected; },
                          o.timeout_ms);
    r.recovery_ms = now_ms() - killed_at;
    r.held = journal_registrations(journal).size();
    r.rss_kb = status_kb(server.pid(), "VmRSS");
    r.peak_rss_kb = status_kb(server.pid(), "VmHWM");
    r.journal_file_bytes = read_text(journal).size();
    // The burst needs the complete set of registrations. It also expects due to be no larger than
    // registrations, since a bundle nobody registered would count as missing.
    if (all && o.due > 0) {
        // The burst: version 2.0 of the first `due` bundles of each process.
        for (size_t i = 0; i < clients.size(); ++i)
            for (int j = 0; j < o.due; ++j)
                test_support::write_file(dirs.scratch + "/source/wm" + std::to_string(i) + "-" +
                                             std::to_string(j) + "/2.0/asset_bundle.mf",
                                         manifest_text("2.0", 1));
        r.due = clients.size() * size_t(o.due);
        deliveries first, second;
        int64_t started = now_ms();
        for (child &c : clients) send_line(c, "check");
        // The result is ignored on purpose of the flow: on a timeout the kill follows anyway. With
        // 200 processes and 2 due each, 400 messages are due and the kill comes once 200 or more
        // are collected.
        wait_until([&] {  // the kill comes in the middle of it
            r.delivered_first += collect(clients, first);
            return r.delivered_first >= r.due / 2;
        }, o.timeout_ms);
        // Each client reads what the killed server sent it, then the end of
        // the connection, which it closes: once every connection of before
        // is closed, what arrives next is from the next server.
        std::vector<std::set<std::string>> connections;
        // Taken before the kill, because the socket inodes identify the old connections; a client
        // that reconnects gets a new socket.
        for (const child &c : clients) connections.push_back(sockets_of(c.pid));
        server.stop(SIGKILL);
        killed_at = now_ms();
        // Covers the messages collected up to the kill, before the drain below adds more. The
        // minimum of 1 ms avoids a division by zero.
        r.messages_per_s =
            r.delivered_first * 1000.0 / double(std::max<int64_t>(1, killed_at - started));
        if (!wait_until([&] {
                for (size_t i = 0; i < clients.size(); ++i)
                    for (const std::string &s : sockets_of(clients[i].pid))
                        if (connections[i].count(s) != 0) return false;
                return true;
            }))
            return fail("a client kept its connection to the killed server");
        // Has to come after the old connections are closed and before the next start, or messages
        // of the two runs would mix in one map.
        r.delivered_first += collect(clients, first);
        if (!start_server())
            return fail("the server did not start after the burst's kill: " + server.why());
        // Delivery in either run is enough, so a message that arrived before the kill is not
        // waited for again.
        auto missing_in = [&](size_t i) {
            for (int j = 0; j < o.due; ++j)
                if (first.count(due_key(i, j)) == 0 && second.count(due_key(i, j)) == 0)
                    return true;
            return false;
        };
        // Checks again, spaced so that the server is not kept busy by them.
        const int64_t check_interval_ms =
            std::max<int64_t>(500, int64_t(2000 * std::stod(o.time_scale)));
        int64_t last_checks = 0;
        bool delivered = wait_until([&] {
            r.delivered_second += collect(clients, second);
            bool any_missing = false;
            // Decided once per pass, so the clients with something missing are asked in the same
            // pass rather than depending on how long the loop takes.
            bool check_now = now_ms() - last_checks >= check_interval_ms;
            for (size_t i = 0; i < clients.size(); ++i) {
                if (!missing_in(i)) continue;
                any_missing = true;
                if (check_now) send_line(clients[i], "check");  // after the library's retries
            }
            if (check_now) last_checks = now_ms();
            return !any_missing;
        }, o.timeout_ms);
        // Taken before the extra round of checks, which therefore does not lengthen the recovery
        // time.
        r.burst_recovery_ms = now_ms() - killed_at;
        // Once more for everyone: nothing answered is offered again.
        for (child &c : clients) send_line(c, "check");
        std::vector<child *> apps;
        for (child &c : clients) apps.push_back(&c);
        if (!wait_until_settled(apps, dirs.runtime + "/asset_bundle_status.sock", log))
            return fail("the last checks did not end");
        // Collected after the checks have settled, so a message offered again by the last round is
        // in the tallies below.
        r.delivered_second += collect(clients, second);
        for (size_t i = 0; i < clients.size(); ++i)
            for (int j = 0; j < o.due; ++j) {
                int before = first.count(due_key(i, j)) ? first[due_key(i, j)] : 0;
                int after = second.count(due_key(i, j)) ? second[due_key(i, j)] : 0;
                // One before and one after counts as again after the answer; two before and none
                // after counts as twice in one run. Two before and one after counts under both.
                if (before + after == 0) ++r.missing;
                if (before > 1 || after > 1) ++r.twice_in_one_run;
                if (before > 0 && after > 0) ++r.again_after_answer;
            }
        for (const deliveries *run : {&first, &second})
            for (const auto &[key, count] : *run) {
                // stoul stops at the first space, so the key "12 wm12-0 2.0" gives process 12,
                // whose due keys are then compared.
                size_t process = std::stoul(key);
                bool due = false;
                for (int j = 0; j < o.due; ++j) due = due || key == due_key(process, j);
                if (!due) r.unexpected += size_t(count);
            }
        // Read while the server still runs, since its /proc entries go away with it.
        r.burst_rss_kb = status_kb(server.pid(), "VmRSS");
        r.server_cpu_ms = cpu_ms(server.pid());
        if (!delivered ||
            r.missing + r.twice_in_one_run + r.again_after_answer + r.unexpected != 0) {
            all = false;
            r.error = "the burst's new-content messages were not each delivered once per run";
        }
    }
    server.stop();
    std::string text = read_text(log);
    size_t at = text.rfind("stopped; ");
    // The last match belongs to the latest clean stop in the log, and 9 is the length of the
    // searched text, so the number starts there. Without a match the figure stays 0.
    if (at != std::string::npos) r.journal_bytes = std::stoull(text.substr(at + 9));
    for (child &c : clients) stop(c, SIGKILL);
    r.ok = all;
    // Keeps the more specific message when the burst has already set one.
    if (!all && r.error.empty()) r.error = "not every registration came back";
    return r;
}

std::string describe(const worst_moment_result &r) {
    std::ostringstream out;
    out << (r.ok ? "ok" : "FAILED: " + r.error) << ": " << r.held << "/" << r.expected
        << " registered again in " << r.recovery_ms << " ms (durable before the kill "
        << r.durable_before_kill << ", restored " << r.restored << "); server RSS " << r.rss_kb
        << " kB, peak " << r.peak_rss_kb << " kB";
    // A run without a burst leaves this part out, so its zeros are not mistaken for measurements.
    if (r.due != 0)
        out << "; burst: " << r.due << " due, " << r.delivered_first << " delivered before the kill ("
            << std::fixed << std::setprecision(0) << r.messages_per_s << " messages/s), "
            << r.delivered_second << " after, " << r.missing << " missing, " << r.twice_in_one_run
            << " twice in one run, " << r.again_after_answer << " again after the answer, "
            << r.unexpected << " not due; all in "
            << r.burst_recovery_ms << " ms after the kill; server RSS " << r.burst_rss_kb
            << " kB, CPU " << r.server_cpu_ms << " ms";
    // Only a server that stops cleanly says what it wrote: the last one,
    // which is the one that took the registrations back when nothing is due.
    out << "; journal of the last server: " << r.journal_bytes << " bytes written, file "
        << r.journal_file_bytes << " bytes";
    return out.str();
}

}  // namespace e2e
