/*
 * Runs a server as a child process and follows its state through datagrams on a Unix socket, whose
 * path the child gets in NOTIFY_SOCKET. launch makes the socket and spawns the child; wait_for
 * then reads datagrams until a given line arrives, the child ends or time runs out. start,
 * wait_ready and reload are built on these two. stop and wait_exit act only while running() holds,
 * and keep the status in ended_status_ for later calls.
 */
#include "server_process.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "scratch_dir.h"

namespace test_support {

namespace {

// A datagram of the readiness socket and the pid that sent it (0 when the
// kernel did not say).
bool receive_notification(int fd, std::string *text, pid_t *sender) {
    char buf[4096];
    iovec iov{buf, sizeof buf};
    // Room for the sender's credentials, which the kernel attaches because launch sets
    // SO_PASSCRED.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // With MSG_DONTWAIT an empty queue makes the call fail, which ends the caller's draining loop.
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return false;
    *sender = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            *sender = cred.pid;
        }
    text->assign(buf, static_cast<size_t>(n));
    return true;
}

bool says(const std::string &text, const std::string &field) {
    std::istringstream lines(text);
    // Whole lines are compared, as one datagram may carry several: "READY=1\nSTATUS=up" says
    // READY=1, while "NOTREADY=1" does not.
    for (std::string line; std::getline(lines, line);)
        if (line == field) return true;
    return false;
}

}  // namespace

server_process::~server_process() {
    if (running()) test_support::stop(process_, SIGKILL);
    close_socket();
}

void server_process::close_socket() {
    if (notify_fd_ >= 0) close(notify_fd_);
    notify_fd_ = -1;
    // Closing a bound socket leaves its file behind, so the file is unlinked separately.
    if (!notify_path_.empty()) unlink(notify_path_.c_str());
    notify_path_.clear();
}

bool server_process::start(const std::vector<std::string> &argv, const std::string &log_path,
                           const std::string &dir, child_options options, int timeout_ms) {
    if (!launch(argv, log_path, dir, std::move(options))) return false;
    if (wait_ready(timeout_ms)) return true;
    stop(SIGKILL);  // or reaps the server that ended
    return false;
}

bool server_process::launch(const std::vector<std::string> &argv, const std::string &log_path,
                            const std::string &dir, child_options options) {
    why_.clear();
    if (running()) stop(SIGKILL);
    ended_status_ = -1;
    // A socket of its own for each start: nothing an earlier server said
    // is taken for this one's word.
    close_socket();
    // Shared by all server_process objects of the test program, so two of them in one directory
    // get different names, such as server-notify-1 and server-notify-2.
    static unsigned starts = 0;
    notify_path_ = dir + "/server-notify-" + std::to_string(++starts);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (notify_path_.size() >= sizeof addr.sun_path) {
        why_ = "the readiness socket's path is too long: " + notify_path_;
        // Nothing was bound at this path, so it is forgotten and close_socket will not unlink it.
        notify_path_.clear();
        return false;
    }
    std::memcpy(addr.sun_path, notify_path_.c_str(), notify_path_.size() + 1);
    unlink(notify_path_.c_str());
    notify_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_PASSCRED comes before bind, so no datagram can be queued before credentials are asked
    // for.
    if (notify_fd_ < 0 || setsockopt(notify_fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(notify_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        why_ = "cannot make the readiness socket " + notify_path_ + ": " + strerror(errno);
        return false;
    }
    if (options.log_path.empty()) options.log_path = log_path;
    options.env.push_back({"NOTIFY_SOCKET", notify_path_});
    // The socket is bound by now, so whatever the server says early waits in the queue until
    // wait_for reads it.
    process_ = spawn(argv, options);
    if (process_.pid <= 0) {
        why_ = "cannot start " + (argv.empty() ? std::string("nothing") : argv[0]);
        return false;
    }
    return true;
}

bool server_process::wait_ready(int timeout_ms) { return wait_for("READY=1", timeout_ms); }

bool server_process::reload(int timeout_ms) {
    if (!running() || kill(process_.pid, SIGHUP) != 0) return false;
    // The first wait also reads and drops any READY=1 left from before the reload, so the second
    // cannot mistake it for the new one.
    return wait_for("RELOADING=1", timeout_ms) && wait_for("READY=1", timeout_ms);
}

bool server_process::wait_for(const std::string &field, int timeout_ms) {
    if (!running()) return false;
    const int exit_fd = exit_descriptor(process_.pid);
    const int64_t deadline = now_ms() + timeout_ms;
    bool ready = false, ended = false;
    while (!ready && !ended) {
        int64_t left = deadline - now_ms();
        if (left <= 0) break;
        // Without a pidfd the exit is looked for every 50 ms.
        pollfd p[2] = {{notify_fd_, POLLIN, 0}, {exit_fd, POLLIN, 0}};
        // poll ignores a negative descriptor, so p[1] may stay in the array without a pidfd. With
        // 200 ms left the wait is then 50 ms, with 30 ms left it is 30.
        int r = poll(p, 2, static_cast<int>(exit_fd >= 0 ? left : std::min<int64_t>(left, 50)));
        if (r < 0 && errno != EINTR) break;
        std::string text;
        pid_t sender = 0;
        // The loop stops at the match and leaves later datagrams queued: a READY=1 right behind
        // RELOADING=1 is still there for the next call.
        while (!ready && receive_notification(notify_fd_, &text, &sender))
            ready = is_server(sender) && says(text, field);
        // The exit is judged after the queue is drained, so a server that said the field and then
        // ended still counts as ready.
        ended = !ready && (p[1].revents != 0 || (exit_fd < 0 && has_exited(process_.pid)));
    }
    if (exit_fd >= 0) close(exit_fd);
    if (ended) {
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped, so that stop or wait_exit can still collect its
        // status.
        waitid(P_PID, static_cast<id_t>(process_.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        why_ = info.si_code == CLD_EXITED
                   ? "the server exited with " + std::to_string(info.si_status) +
                         " before it said " + field
                   : std::string("the server was killed by ") + strsignal(info.si_status) +
                         " before it said " + field;
    } else if (!ready) {
        why_ = "the server did not say " + field + " within " + std::to_string(timeout_ms) + " ms";
    }
    return ready;
}

int server_process::stop(int sig) {
    // Without a running child the signal goes nowhere and the stored status is returned again.
    if (running()) ended_status_ = test_support::stop(process_, sig);
    return ended_status_;
}

int server_process::wait_exit(int timeout_ms) {
    if (running()) ended_status_ = test_support::wait_exit(process_, timeout_ms);
    return ended_status_;
}

bool server_process::is_server(pid_t sender) const {
    if (sender == process_.pid) return true;
    // The fourth field of /proc/PID/stat, after the name in parentheses.
    std::string stat = read_file("/proc/" + std::to_string(sender) + "/stat");
    // The name may itself hold spaces and parentheses, so the last ')' ends it: "42 (a) b) S 7"
    // gives state S and parent 7.
    size_t name_end = stat.rfind(')');
    std::istringstream fields(name_end == std::string::npos ? "" : stat.substr(name_end + 1));
    std::string state;
    pid_t parent = 0;
    // A sender of 0, set when no credentials came, is refused.
    return sender > 0 && fields >> state >> parent && parent == process_.pid;
}

bool stopped_cleanly(int status) { return exit_code(status) == 0; }

}  // namespace test_support
