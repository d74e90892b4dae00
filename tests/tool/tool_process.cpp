#include "tool_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

extern char **environ;

namespace tool_test {

namespace {

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Everything readable on fd until EOF or the deadline.
std::string drain(int fd, long long deadline) {
    std::string text;
    char buf[4096];
    for (;;) {
        long long left = deadline - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    return text;
}

}  // namespace

child start_program(const std::string &path, const std::vector<std::string> &args,
                    const environment &env, const child_setup &setup) {
    // Everything the child needs is prepared before fork.
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq) vars[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
    for (const auto &[name, value] : env) vars[name] = value;
    std::vector<std::string> env_text;
    for (const auto &[name, value] : vars) env_text.push_back(name + "=" + value);
    std::vector<char *> argv, envp;
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    child c;
    if (setup.on_terminal) {
        winsize size{};
        size.ws_col = setup.columns;
        size.ws_row = setup.rows;
        if (openpty(&out[0], &out[1], nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return c;
        }
        fcntl(out[0], F_SETFD, FD_CLOEXEC);
        fcntl(out[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return c;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return c;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int in_fd = setup.on_terminal ? out[1] : open("/dev/null", O_RDONLY);
        dup2(in_fd, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (setup.closed_fd >= 0) close(setup.closed_fd);
        if (setup.uid != 0 &&
            (setgroups(0, nullptr) != 0 || setgid(setup.uid) != 0 || setuid(setup.uid) != 0))
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(out[0]);
        close(err[0]);
        return c;
    }
    c.pid = pid;
    c.out_fd = out[0];
    c.err_fd = err[0];
    return c;
}

child start_program(const std::string &path, const std::vector<std::string> &args,
                    const environment &env, int closed_fd) {
    child_setup setup;
    setup.closed_fd = closed_fd;
    return start_program(path, args, env, setup);
}

child start_tool(const std::vector<std::string> &args, const environment &env, int closed_fd) {
    return start_program(ASSET_BUNDLE_TOOL_PATH, args, env, closed_fd);
}

child start_tool(const std::vector<std::string> &args, const environment &env,
                 const child_setup &setup) {
    return start_program(ASSET_BUNDLE_TOOL_PATH, args, env, setup);
}

bool read_all_output(child &c, int timeout_ms, std::string *out) {
    long long deadline = now_ms() + timeout_ms;
    *out = c.out_pending;
    c.out_pending.clear();
    char buf[4096];
    for (;;) {
        long long left = deadline - now_ms();
        pollfd p{c.out_fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
        // A terminal whose last writer is gone reads as EIO.
        ssize_t n = read(c.out_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        out->append(buf, size_t(n));
    }
}

bool read_line(child &c, int timeout_ms, std::string *line) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        size_t nl = c.out_pending.find('\n');
        if (nl != std::string::npos) {
            *line = c.out_pending.substr(0, nl);
            c.out_pending.erase(0, nl + 1);
            return true;
        }
        long long left = deadline - now_ms();
        pollfd p{c.out_fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
        char buf[4096];
        ssize_t n = read(c.out_fd, buf, sizeof buf);
        if (n <= 0) return false;
        c.out_pending.append(buf, size_t(n));
    }
}

finished wait_tool(child &c, int timeout_ms) {
    finished f;
    if (c.pid < 0) return f;
    long long deadline = now_ms() + timeout_ms;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(c.pid, &status, WNOHANG)) == 0 && now_ms() < deadline) usleep(5000);
    if (done == 0) {
        ADD_FAILURE() << "asset-bundle did not exit within " << timeout_ms << " ms; killed";
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
    } else if (WIFEXITED(status)) {
        f.exit_code = WEXITSTATUS(status);
    }
    // The child is gone: its pipes end at once.
    f.out = c.out_pending + drain(c.out_fd, now_ms() + 2000);
    f.err = drain(c.err_fd, now_ms() + 2000);
    close(c.out_fd);
    close(c.err_fd);
    c = child{};
    return f;
}

finished run_tool(const std::vector<std::string> &args, const environment &env,
                  int timeout_ms) {
    child c = start_tool(args, env);
    return wait_tool(c, timeout_ms);
}

}  // namespace tool_test
