// Child processes for the end-to-end tests (the server, the test clients)
// and waiting for conditions with deadlines.
#ifndef ASSET_BUNDLE_TESTS_E2E_HARNESS_H
#define ASSET_BUNDLE_TESTS_E2E_HARNESS_H

#include <sys/types.h>

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "test_files.h"

namespace e2e {

// Generous for a loaded 2-core machine and sanitizer builds; the waits end
// as soon as their condition holds.
constexpr int default_timeout_ms = 15000;

struct child {
    pid_t pid = -1;
    int to_child = -1;              // its stdin, when piped
    int from_child = -1;            // its stdout, when piped
    std::string partial;            // output after the last complete line
    std::deque<std::string> lines;  // complete lines not yet consumed
};

// Starts argv[0] with the arguments; stderr goes to `log_path` (appended).
// With `piped`, stdin and stdout are pipes of ours; otherwise stdout goes to
// the log too and stdin is /dev/null.
child spawn(const std::vector<std::string> &argv, const std::string &log_path, bool piped);

// Writes one line to the child's stdin.
bool send_line(child &c, const std::string &line);

// Waits for the first output line that begins with `prefix`, removes it and
// returns it in *line. Lines before it stay for later waits.
bool wait_line(child &c, const std::string &prefix, std::string *line,
               int timeout_ms = default_timeout_ms);

// Every output line that begins with `prefix` and has arrived by now,
// removed, in order (without waiting).
std::vector<std::string> take_lines(child &c, const std::string &prefix);

// Sends `command` and waits for the reply line that begins with `reply`.
std::string ask(child &c, const std::string &command, const std::string &reply);

// Sends the signal and reaps the child; returns its wait status, or -1.
int stop(child &c, int sig);
// Reaps a child that is exiting by itself; the wait status or -1.
int wait_exit(child &c, int timeout_ms = default_timeout_ms);

// The monotonic clock, in milliseconds.
int64_t now_ms();

// Polls `condition` every few milliseconds until it holds or time runs out.
bool wait_until(const std::function<bool()> &condition, int timeout_ms = default_timeout_ms);

using test_support::exists;
using test_support::link_target;
using test_support::list_tree;
using test_support::read_text;

// The manifest of a sample version of the tests.
std::string manifest_text(const std::string &version, unsigned type_version);

// The registrations that the server's journal at `path` holds as it reads
// now, each as "PID START_TIME =NAME" (the whole records replayed in order).
std::set<std::string> journal_registrations(const std::string &path);

}  // namespace e2e

#endif
