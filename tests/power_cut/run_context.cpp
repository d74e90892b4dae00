#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cut_disk.h"
#include "process_runner.h"
#include "private_var.h"
#include "scenario.h"
#include "test_files.h"

namespace power_cut {

namespace {

// A NOTIFY_SOCKET of the test's own: the server's READY=1 arrives there.
class notify_socket {
public:
    explicit notify_socket(const std::string &path) : path_(path) {
        unlink(path.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~notify_socket() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool valid() const { return fd_ >= 0; }
    // Whether READY=1 arrived within `timeout_ms`.
    bool ready(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char message[512];
        ssize_t n = recv(fd_, message, sizeof message - 1, 0);
        if (n <= 0) return false;
        message[n] = '\0';
        return strstr(message, "READY=1") != nullptr;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// `argv` under strace when `trace_file` is set: every sync of the program
// and its threads, with the path of its descriptor.
std::vector<std::string> traced(const std::string &trace_file, std::vector<std::string> argv) {
    if (trace_file.empty()) return argv;
    std::vector<std::string> strace = {
        "/usr/bin/strace", "-f", "-qq", "-y", "-o", trace_file,
        "-e", "trace=fsync,fdatasync,syncfs,sync_file_range,sync,msync"};
    argv.insert(argv.begin(), strace.begin(), strace.end());
    return argv;
}

// The child of `tracer` (strace's one program), or `tracer` when none.
pid_t traced_child(pid_t tracer) {
    std::string children = test_support::read_text("/proc/" + std::to_string(tracer) + "/task/" +
                                                   std::to_string(tracer) + "/children");
    pid_t child = pid_t(atoi(children.c_str()));
    return child > 0 ? child : tracer;
}

// Whether `pid` has ended, without reaping it (its pid stays taken).
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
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
    end();
    test_support::remove_tree(runtime_dir_);
}

bool run_context::cut() const { return disk_ != nullptr && disk_->cut(); }

bool run_context::start_server(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {bin.server, "--config", "/dev/null", "--state-dir", test_state,
                                     "--verbose"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string notify_path = runtime_dir_ + "/notify.sock";
    notify_socket notify(notify_path);
    if (!notify.valid()) return false;
    setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
    server_ = e2e::spawn(traced(trace_file_, argv), server_log(), false);
    unsetenv("NOTIFY_SOCKET");
    if (server_.pid <= 0) return false;
    if (disk_ != nullptr) disk_->add_victim(server_.pid);
    int64_t deadline = e2e::now_ms() + e2e::default_timeout_ms;
    while (!cut() && e2e::now_ms() < deadline) {
        if (notify.ready(50)) return true;
        if (has_ended(server_.pid)) {
            reap(server_.pid);
            server_.pid = -1;
            if (!cut())  // else the cut killed it
                failure_ =
                    "the server ended at its start: " + test_support::read_text(server_log());
            return false;
        }
    }
    if (!cut()) failure_ = "the server did not get ready";
    return false;
}

int run_context::stop_server() {
    if (server_.pid <= 0) return -1;
    kill(trace_file_.empty() ? server_.pid : traced_child(server_.pid), SIGTERM);
    pid_t pid = server_.pid;
    if (!e2e::wait_until([&] { return has_ended(pid); })) kill(pid, SIGKILL);
    server_.pid = -1;  // started without pipes: nothing else to close
    return reap(pid) == 0 ? 0 : -1;
}

e2e::child *run_context::start_client() {
    std::string log = scratch + "/client" + std::to_string(clients_.size()) + ".log";
    clients_.push_back(e2e::spawn({bin.client}, log, true));
    e2e::child &c = clients_.back();
    if (c.pid > 0 && wait_line(c, "ready")) return &c;
    if (!cut()) failure_ = "a client did not start";
    return nullptr;
}

int run_context::run_victim(const std::vector<std::string> &argv, const std::string &log) {
    pid_t pid = origin_test::start_process(traced(trace_file_, argv), log);
    if (pid < 0) return -1;
    if (disk_ != nullptr) disk_->add_victim(pid);
    if (!e2e::wait_until([&] { return has_ended(pid); }, 120000)) kill(pid, SIGKILL);
    return reap(pid);
}

int run_context::reap(pid_t pid) {
    if (disk_ != nullptr) disk_->remove_victim(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool run_context::wait_line(e2e::child &c, const std::string &prefix, std::string *line,
                            int timeout_ms) {
    int64_t deadline = e2e::now_ms() + timeout_ms;
    while (!cut()) {
        if (e2e::wait_line(c, prefix, line, 50)) return true;
        if (e2e::now_ms() >= deadline) return false;
    }
    return false;
}

bool run_context::ask(e2e::child &c, const std::string &command, const std::string &reply,
                      std::string *line) {
    return e2e::send_line(c, command) && wait_line(c, reply, line);
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

size_t run_context::log_count(const std::string &text) const {
    return count_of(test_support::read_text(server_log()), text);
}

bool run_context::wait_log(const std::string &text, size_t count, int timeout_ms) {
    return e2e::wait_until([&] { return cut() || log_count(text) >= count; }, timeout_ms) &&
           !cut();
}

void run_context::end() {
    if (server_.pid > 0) e2e::stop(server_, SIGKILL);
    for (e2e::child &c : clients_)
        if (c.pid > 0) e2e::stop(c, SIGKILL);
}

}  // namespace power_cut
