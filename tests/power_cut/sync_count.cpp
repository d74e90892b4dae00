/*
 * Reads a strace record line by line, sorts each sync call into an area by the path of its
 * descriptor, and formats the totals next to counts of phrases found in the server's log. The
 * counts pass from count_syncs to describe_syncs in a sync_count, whose sorted maps keep the order
 * of the output stable.
 */
#include "sync_count.h"

#include <sstream>

#include "scenario.h"
#include "test_files.h"

namespace power_cut {

namespace {

// The area of the path strace shows for the descriptor.
std::string area_of(const std::string &path) {
    // The download area lies inside the state directory, so it has to be tested first; otherwise
    // its syncs would count as the journal's.
    if (path.find(std::string(test_state) + "/downloads") == 0) return "download area";
    if (path.find(test_state) == 0) return "journal";
    // The storage is reachable under two paths because of the bind mount, and strace may show
    // either.
    if (path.find(test_storage) == 0 || path.find(storage_area) == 0) return "storage area";
    if (path.find(test_repo) == 0) return "repository";
    return "other";
}

}  // namespace

sync_count count_syncs(const std::string &trace) {
    sync_count count;
    std::istringstream lines(test_support::read_text(trace));
    // PID CALL(FD</PATH>...) = RESULT; a call of another thread may be cut
    // in two ("<unfinished ...>", then "<... CALL resumed>"): counted once.
    for (std::string line; std::getline(lines, line);) {
        if (line.find("resumed>") != std::string::npos) continue;
        // For "12 fsync(5</var/power_cut/repo/a>) = 0" the call is the text between the first
        // space and the parenthesis, "fsync", and the area is "repository". Lines without that
        // shape are dropped.
        size_t name = line.find(' ');
        size_t paren = line.find('(');
        if (name == std::string::npos || paren == std::string::npos || paren < name) continue;
        std::string call = line.substr(name + 1, paren - name - 1);
        // A call without a path in angle brackets still counts: its empty path falls under
        // "other".
        size_t open = line.find('<', paren), close = line.find('>', open);
        std::string path = open == std::string::npos || close == std::string::npos
                               ? std::string()
                               : line.substr(open + 1, close - open - 1);
        ++count.by_area[area_of(path)][call];
        ++count.total;
    }
    return count;
}

std::string describe_syncs(const sync_count &count, const std::string &server_log) {
    std::ostringstream out;
    out << count.total << " syncs:";
    for (const auto &[area, calls] : count.by_area) {
        unsigned sum = 0;
        std::string detail;
        for (const auto &[call, n] : calls) {
            sum += n;
            detail += (detail.empty() ? "" : ", ") + std::to_string(n) + " " + call;
        }
        out << " " << area << " " << sum << " (" << detail << ");";
    }
    // These numbers rest on the exact wording of the server's messages: if a message changes, its
    // count drops to 0 without an error. Staged versions and removals each add up three different
    // messages.
    out << " the server's log: "
        << count_of(server_log, ": staged \"") + count_of(server_log, " object(s) verified, ") +
               count_of(server_log, " put together from chunks: ")
        << " staged, "
        << count_of(server_log, "registrations durable: ") << " group commits, "
        << count_of(server_log, " is active (pid ") << " activations, "
        << count_of(server_log, "removing old version") +
               count_of(server_log, "its staged copy is removed") +
               count_of(server_log, "to make room")
        << " removals, " << count_of(server_log, "accepted, signed by") << " metadata accepted";
    return out.str();
}

}  // namespace power_cut
