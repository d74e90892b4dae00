/*
 * Drives a power_cut_disk child over two pipes: commands go to its stdin as lines, and a watcher
 * thread sorts the lines of its stdout into the cut, its release and replies. Callers sleep on one
 * condition variable until the watcher has recorded what they wait for; one mutex guards the
 * replies, the victims and the report. The order is start, arm, perhaps stats, then finish and
 * stop, and the destructor does the last two for a caller that left early.
 */
#include "cut_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "child_process.h"
#include "test_disk.h"
#include "test_files.h"

namespace power_cut {

namespace {

// Generous for a loaded machine and a sanitizer build.
constexpr auto reply_timeout = std::chrono::seconds(60);

bool fail(std::string *why, const std::string &what) {
    *why = what;
    return false;
}

std::string format_keep(double keep) {
    std::ostringstream out;
    out << keep;
    return out.str();
}

}  // namespace

// A std::thread destroyed while joinable terminates the program, so the watcher has to be joined
// here at the latest. finish comes first so that the victims are killed and the disk released
// before stop tries to unmount.
cut_disk::~cut_disk() {
    std::string why;
    if (process_.pid > 0) {
        finish(&why);
        stop(&why);
    }
}

bool cut_disk::start(const std::string &program, const std::string &image,
                     const std::string &mountpoint, const cut_plan &plan, std::string *why) {
    mountpoint_ = mountpoint;
    mkdir(mountpoint.c_str(), 0755);
    std::vector<std::string> argv = {program, mountpoint, image, "--keep", format_keep(plan.keep),
                                     "--seed", std::to_string(plan.seed)};
    if (plan.at_set) {
        argv.insert(argv.end(), {"--cut-at", std::to_string(plan.flushes),
                                 std::to_string(plan.writes)});
    }
    test_support::child_options o;
    o.log_path = image + ".disk.log";
    o.pipe_stdin = o.pipe_stdout = true;
    test_support::child disk = test_support::spawn(argv, o);
    if (disk.pid <= 0) return fail(why, "cannot start " + program);
    // The pipes are the watcher's and this object's; the child keeps the pid.
    to_disk_ = disk.to_child;
    from_disk_ = disk.from_child;
    disk.to_child = disk.from_child = -1;
    process_ = disk;
    // The watcher reads from_disk_ and alone fills replies_, so it starts after the pipes are
    // stored and before the first wait for a reply.
    watcher_ = std::thread([this] { watch(); });
    std::string line;
    if (!wait_reply("mounted", &line, why)) {
        *why += " (power_cut_disk: " + test_support::read_text(o.log_path) + ")";
        return false;
    }
    return true;
}

bool cut_disk::arm(std::string *why) {
    std::string line;
    return send("arm") && wait_reply("armed", &line, why);
}

bool cut_disk::stats(disk_stats *out, std::string *why) {
    std::string line;
    if (!send("stats") || !wait_reply("stats ", &line, why)) return false;
    // Skips the six characters of "stats ". A reply "stats 2 5,3,4" gives 2 flushes and the writes
    // {5, 3, 4}.
    std::istringstream in(line.substr(6));
    std::string epochs;
    in >> out->flushes >> epochs;
    out->epoch_writes.clear();
    std::istringstream list(epochs);
    for (std::string n; std::getline(list, n, ',');) out->epoch_writes.push_back(std::stoull(n));
    return true;
}

void cut_disk::add_victim(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    victims_.push_back(pid);
    // The watcher sets cut_ and goes through victims_ under this same mutex, so a pid is either
    // listed when the cut comes or finds cut_ set here.
    if (cut_.load()) kill(pid, SIGKILL);
}

void cut_disk::remove_victim(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    victims_.erase(std::remove(victims_.begin(), victims_.end(), pid), victims_.end());
}

std::string cut_disk::cut_report() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cut_report_;
}

bool cut_disk::finish(std::string *why) {
    if (!cut_.load()) send("cut");
    std::unique_lock<std::mutex> lock(mutex_);
    // With ended_ in the condition, a program that dies before its cut fails this at once, not
    // after the timeout.
    if (!changed_.wait_for(lock, reply_timeout, [&] { return released_ || ended_; }))
        return fail(why, "the disk did not report its cut");
    return released_ || fail(why, "power_cut_disk ended before its cut");
}

bool cut_disk::stop(std::string *why) {
    if (process_.pid <= 0) return true;
    bool ok = unmount_dir(mountpoint_, why);
    if (!ok) umount2(mountpoint_.c_str(), MNT_DETACH);
    close(to_disk_);
    to_disk_ = -1;
    // Killed after the bound.
    if (test_support::wait_exit(process_, 30000) == -1) ok = fail(why, "power_cut_disk did not end");
    // The watcher leaves its loop when the program's output ends, so the join follows the exit,
    // and from_disk_ is closed only when it is no longer being read.
    if (watcher_.joinable()) watcher_.join();
    close(from_disk_);
    from_disk_ = -1;
    rmdir(mountpoint_.c_str());
    return ok;
}

void cut_disk::watch() {
    std::string partial;
    char chunk[512];
    for (;;) {
        ssize_t n = read(from_disk_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(chunk, size_t(n));
        // A read can end inside a line: "arm" and then "ed\n" make the one line "armed". The
        // unfinished tail stays in partial for the next read.
        for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
            std::string line = partial.substr(0, end);
            partial.erase(0, end + 1);
            std::lock_guard<std::mutex> lock(mutex_);
            if (line.rfind("cut ", 0) == 0) {
                // Nothing that writes to the disk runs on past the cut: each
                // is killed while its writes and flushes wait unanswered.
                cut_report_ = line;
                cut_.store(true);
                for (pid_t victim : victims_) kill(victim, SIGKILL);
                send("release");
            } else if (line == "released") {
                released_ = true;
            } else {
                replies_.push_back(line);
            }
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

bool cut_disk::send(const std::string &line) {
    std::string text = line + "\n";
    return to_disk_ >= 0 && write(to_disk_, text.data(), text.size()) == ssize_t(text.size());
}

bool cut_disk::wait_reply(const std::string &prefix, std::string *line, std::string *why) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Takes the first reply with the prefix and leaves the others queued. As a wait predicate it
    // runs under the lock, and it is tried before ended_, so an answer that came just before the
    // program ended still counts.
    auto found = [&] {
        for (auto it = replies_.begin(); it != replies_.end(); ++it)
            if (it->rfind(prefix, 0) == 0) {
                *line = *it;
                replies_.erase(it);
                return true;
            }
        return false;
    };
    // An answer is told from the end of the output by *line being filled, so callers must pass it
    // empty.
    if (changed_.wait_for(lock, reply_timeout, [&] { return found() || ended_; }) && !line->empty())
        return true;
    return fail(why, "power_cut_disk did not answer \"" + prefix + "\"");
}

}  // namespace power_cut
