/*
 * Starts child processes on pipes, a log file or a pseudo-terminal, talks to them line by line and
 * collects their exit status. spawn() fills a child whose descriptors and buffers the other
 * functions share. read_some() takes in the output, split_lines() turns it into lines, and the
 * waiting functions search or consume what has gathered. A child has no destructor that cleans up,
 * so one that was started must end in stop(), wait_exit() or finish(), which reap it and close its
 * pipes. A pid or descriptor of -1 means there is none.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

extern char **environ;

namespace test_support {

namespace {

// The environment of the child: ours with `env` set over it.
std::vector<std::string> environment_text(const environment &env) {
    // Keyed by name, so each variable appears once in the result and the last pair in `env` for a
    // name wins.
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq != nullptr) vars[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
    for (const auto &[name, value] : env) vars[name] = value;
    std::vector<std::string> text;
    for (const auto &[name, value] : vars) text.push_back(name + "=" + value);
    return text;
}

// Setting the caller's variable to -1 makes a second close harmless; otherwise it could hit a
// descriptor opened since under the same number.
void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void close_pipes(child &c) {
    close_fd(c.to_child);
    close_fd(c.from_child);
    close_fd(c.err_from_child);
}

// Moves complete lines from c.partial to c.lines.
void split_lines(child &c) {
    // "a\nb\nc" gives the lines "a" and "b" and leaves "c" in partial until its line feed comes.
    size_t end;
    while ((end = c.partial.find('\n')) != std::string::npos) {
        c.lines.push_back(c.partial.substr(0, end));
        c.partial.erase(0, end + 1);
    }
}

// Reads what the child wrote on its piped stdout and stderr, waiting at most
// timeout_ms for something to come. False once neither can bring more.
bool read_some(child &c, int timeout_ms) {
    // poll passes over negative descriptors and sets their revents to 0, so a closed pipe can stay
    // in the array.
    pollfd p[2] = {{c.from_child, POLLIN, 0}, {c.err_from_child, POLLIN, 0}};
    if (c.from_child < 0 && c.err_from_child < 0) return false;
    int r = poll(p, 2, timeout_ms);
    // An interrupted wait is not the end of the output; the callers go by their own deadline and
    // call again.
    if (r < 0) return errno == EINTR;
    for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        char chunk[4096];
        ssize_t n = read(p[i].fd, chunk, sizeof chunk);
        // 0 is the end of a pipe. On Linux the master of a pseudo-terminal fails with EIO instead
        // once the slave side is closed, so an error counts as the end too.
        if (n <= 0) {
            close_fd(i == 0 ? c.from_child : c.err_from_child);
            continue;
        }
        (i == 0 ? c.partial : c.err).append(chunk, static_cast<size_t>(n));
    }
    split_lines(c);
    return c.from_child >= 0 || c.err_from_child >= 0;
}

// Waits for the child's exit without reaping it: true when it has exited
// within timeout_ms. A pidfd says it at once; without one (an old kernel,
// an emulator) the child is looked at every few milliseconds.
bool exits_within(pid_t pid, int timeout_ms) {
    int fd = exit_descriptor(pid);
    if (fd >= 0) {
        // A fixed deadline, so that a signal does not start the whole wait anew. The time left is
        // kept from going below 0 because poll takes a negative timeout as no limit.
        const int64_t deadline = now_ms() + timeout_ms;
        int r;
        do {
            pollfd p{fd, POLLIN, 0};
            r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, deadline - now_ms())));
        } while (r < 0 && errno == EINTR);
        close(fd);
        return r > 0;
    }
    return wait_until([&] { return has_exited(pid); }, timeout_ms);
}

// Blocks until the child has exited. pid is cleared because the kernel may give the number to
// another process after this.
int reap(child &c) {
    int status = -1;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.pid = -1;
    return status;
}

// Writes `value` in decimal into `out` (async-signal-safe, for the child).
void write_decimal(long value, char *out) {
    // The digits come out last first, 407 as 7, 0, 4, and are then copied in reverse. The value
    // must not be negative.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
}

}  // namespace

int exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

bool has_exited(pid_t pid) {
    // With WNOHANG, waitid also returns 0 when the child is still running, and si_pid is then 0;
    // only the comparison with pid tells the two apart. WNOWAIT leaves the status for reap().
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

child spawn(const std::vector<std::string> &argv, const child_options &o) {
    // Everything the child needs is made before fork: the test may have
    // threads, and the child only calls what is safe after a fork.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    child c;
    int terminal[2] = {-1, -1};  // the pseudo-terminal's master and slave side
    if (o.on_terminal) {
        winsize size{};
        size.ws_col = o.columns;
        size.ws_row = o.rows;
        if (openpty(&terminal[0], &terminal[1], nullptr, nullptr, &size) != 0) return c;
        // Close-on-exec keeps these out of other children. The copies that dup2 makes on 0, 1 and
        // 2 do not have the flag and so survive the exec.
        for (int fd : terminal) fcntl(fd, F_SETFD, FD_CLOEXEC);
        // Stored as if it were the stdout pipe, so the closing and handing over below serve both
        // forms.
        out_pipe[0] = terminal[0];
        out_pipe[1] = terminal[1];
    }
    if ((o.pipe_stdin && !o.on_terminal && pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (o.pipe_stdout && !o.on_terminal && pipe2(out_pipe, O_CLOEXEC) != 0) ||
        (o.pipe_stderr && pipe2(err_pipe, O_CLOEXEC) != 0))
        return c;
    const std::string log = o.log_path.empty() ? "/dev/null" : o.log_path;
    // O_APPEND lets several children write to one log without overwriting each other.
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<std::string> argv_text = argv;
    environment env = o.env;
    if (!o.passed_fds.empty()) {
        env.push_back({"LISTEN_FDS", std::to_string(o.passed_fds.size())});
        env.push_back({"LISTEN_FDNAMES", o.passed_names});
        env.push_back({"LISTEN_PID", std::string(24, '0')});  // its own pid, written after fork
    }
    std::vector<std::string> env_text = environment_text(env);
    // Will point into a string of env_text, where the child overwrites the zeros in place.
    // env_text and argv_text must not change once pointers to them have been taken.
    char *listen_pid = nullptr;
    std::vector<char *> args, envp;
    for (std::string &a : argv_text) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string &e : env_text) {
        envp.push_back(e.data());
        if (e.rfind("LISTEN_PID=", 0) == 0) listen_pid = e.data() + std::strlen("LISTEN_PID=");
    }
    envp.push_back(nullptr);
    std::vector<int> moved(o.passed_fds.size(), -1);
    const bool search_path = argv.empty() || argv[0].find('/') == std::string::npos;

    // Taken before the fork, so the child can tell whether its parent died before the death signal
    // was set: getppid() differs then.
    const pid_t parent = getpid();
    // An empty argv goes the same way as a failed fork.
    pid_t pid = argv.empty() ? -1 : fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(o.on_terminal ? terminal[1] : o.pipe_stdin ? in_pipe[0] : null_fd, 0);
        dup2(o.pipe_stdout || o.on_terminal ? out_pipe[1] : log_fd, 1);
        dup2(o.pipe_stderr ? err_pipe[1] : log_fd, 2);
        // After the dup2 calls, which would open the descriptor again.
        if (o.closed_fd >= 0) close(o.closed_fd);
        // Out of the way of 3, 4, ... first.
        for (size_t i = 0; i < moved.size(); ++i)
            moved[i] = fcntl(o.passed_fds[i], F_DUPFD_CLOEXEC, 100);
        // Without the detour, passing {4, 3} would put 4 on 3 and destroy the old 3 before it was
        // copied to 4. The copies from 100 up close at the exec, the ones made here stay open.
        for (size_t i = 0; i < moved.size(); ++i) dup2(moved[i], 3 + static_cast<int>(i));
        if (listen_pid != nullptr) write_decimal(getpid(), listen_pid);
        // Groups go first, since the right to change them is lost with setuid. The death signal is
        // set only after this because the kernel clears it when the user changes.
        if (o.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(o.uid) != 0 || setuid(o.uid) != 0))
            _exit(126);
        // It does not outlive a test that is killed (by ctest's timeout, say).
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
        if (search_path) execvpe(args[0], args.data(), envp.data());
        else execve(args[0], args.data(), envp.data());
        // Reached only if the exec failed. The caller holds a valid pid by then and learns of it
        // from exit code 127. _exit leaves out the exit handlers and stdio buffers copied from the
        // test.
        _exit(127);
    }
    if (log_fd >= 0) close(log_fd);
    // The child's ends must not stay open here: while this process holds a write end, reading from
    // the child never comes to an end.
    for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]})
        if (fd >= 0) close(fd);
    if (pid < 0) {
        for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]})
            if (fd >= 0) close(fd);
        return c;
    }
    c.pid = pid;
    // Still -1 on a terminal, where no stdin pipe is made, so send_line() returns false there.
    c.to_child = in_pipe[1];
    c.from_child = out_pipe[0];
    c.err_from_child = err_pipe[0];
    return c;
}

child spawn(const std::vector<std::string> &argv, const std::string &log_path, bool piped) {
    child_options o;
    o.log_path = log_path;
    o.pipe_stdin = o.pipe_stdout = piped;
    return spawn(argv, o);
}

bool send_line(child &c, const std::string &line) {
    std::string text = line + "\n";
    return c.to_child >= 0 &&
           write(c.to_child, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool wait_line(child &c, const std::string &prefix, std::string *line, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        // Lines that have already arrived are searched before the time is looked at, so even a
        // timeout of 0 finds them. Text without its line feed is not matched.
        auto it = std::find_if(c.lines.begin(), c.lines.end(),
                               [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
        if (it != c.lines.end()) {
            if (line != nullptr) *line = *it;
            c.lines.erase(it);
            return true;
        }
        int64_t left = deadline - now_ms();
        if (left <= 0 || c.from_child < 0 || !read_some(c, static_cast<int>(left))) return false;
    }
}

std::vector<std::string> take_lines(child &c, const std::string &prefix) {
    // p.fd is set anew each round because read_some() may have closed the descriptor.
    for (pollfd p{c.from_child, POLLIN, 0}; c.from_child >= 0 && poll(&p, 1, 0) > 0;
         p.fd = c.from_child)
        if (!read_some(c, 0)) break;
    std::vector<std::string> taken;
    for (auto it = c.lines.begin(); it != c.lines.end();) {
        if (it->rfind(prefix, 0) == 0) {
            taken.push_back(*it);
            it = c.lines.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// A failure comes back as text, so a test that compares the reply shows it. A line with the same
// prefix that arrived earlier is taken for the reply; take_lines() can remove such lines first.
std::string ask(child &c, const std::string &command, const std::string &reply) {
    std::string line;
    if (!send_line(c, command) || !wait_line(c, reply, &line))
        return "(no reply to " + command + ")";
    return line;
}

bool wait_output_closed(child &c, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (c.from_child < 0 && c.err_from_child < 0) return true;
        int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        // The result can be ignored, since the loop looks at the descriptors itself.
        read_some(c, static_cast<int>(left));
    }
}

bool wait_stderr(child &c, const std::string &text, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        // The text is searched but not removed, so it is found again by later calls.
        if (c.err.find(text) != std::string::npos) return true;
        int64_t left = deadline - now_ms();
        if (left <= 0 || c.err_from_child < 0 || !read_some(c, static_cast<int>(left)))
            return c.err.find(text) != std::string::npos;
    }
}

int stop(child &c, int sig) {
    // kill with a pid of 0 or -1 would reach a whole group of processes or nearly all of them.
    if (c.pid <= 0) return -1;
    kill(c.pid, sig);
    // This wait has no time limit, so the signal must be one that ends the child.
    int status = reap(c);
    close_pipes(c);
    return status;
}

int wait_exit(child &c, int timeout_ms) {
    if (c.pid <= 0) return -1;
    if (!exits_within(c.pid, timeout_ms)) return stop(c, SIGKILL), -1;
    int status = reap(c);
    close_pipes(c);
    return status;
}

// The -1 of the functions above is no wait status and is sorted out first. Exit code 3 arrives as
// status 768 and gives 3; death by SIGKILL gives -1.
int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

finished finish(child &c, int timeout_ms) {
    finished f;
    // Closed before the wait, so a child that reads its stdin to the end can finish.
    close_fd(c.to_child);
    if (c.pid > 0) {
        // Nothing is read during this wait. A child that writes more than a pipe holds would block
        // until it is killed, so call wait_output_closed() first for large output.
        f.in_time = exits_within(c.pid, timeout_ms);
        if (!f.in_time) kill(c.pid, SIGKILL);
        f.exit_code = exit_code(reap(c));
    }
    // The child is gone: its pipes end at once, unless a child of its own
    // holds them.
    for (const int64_t deadline = now_ms() + 2000;
         (c.from_child >= 0 || c.err_from_child >= 0) && now_ms() < deadline;)
        read_some(c, static_cast<int>(deadline - now_ms()));
    // Puts back the line feeds that split_lines() removed. Lines taken by earlier waits are not
    // included.
    for (const std::string &line : c.lines) f.out += line + "\n";
    f.out += c.partial;
    f.err = c.err;
    close_pipes(c);
    c = child{};
    return f;
}

int run_to_end(const std::vector<std::string> &argv, const std::string &log_path,
               int timeout_ms) {
    child c = spawn(argv, log_path, false);
    return c.pid > 0 ? exit_code(wait_exit(c, timeout_ms)) : -1;
}

}  // namespace test_support
