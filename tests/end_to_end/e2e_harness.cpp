#include "e2e_harness.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Reads what the child wrote, waiting at most timeout_ms; false at its end.
bool read_some(child &c, int timeout_ms) {
    pollfd p{c.from_child, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0) return r == 0;
    char chunk[4096];
    ssize_t n = read(c.from_child, chunk, sizeof chunk);
    if (n <= 0) return false;
    c.partial.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = c.partial.find('\n')) != std::string::npos) {
        c.lines.push_back(c.partial.substr(0, end));
        c.partial.erase(0, end + 1);
    }
    return true;
}

}  // namespace

child spawn(const std::vector<std::string> &argv, const std::string &log_path, bool piped) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (piped && (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)) return {};
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(piped ? in_pipe[0] : null_fd, 0);
        dup2(piped ? out_pipe[1] : log_fd, 1);
        dup2(log_fd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(log_fd);
    child c;
    c.pid = pid;
    if (piped) {
        close(in_pipe[0]);
        close(out_pipe[1]);
        c.to_child = in_pipe[1];
        c.from_child = out_pipe[0];
    }
    return c;
}

bool send_line(child &c, const std::string &line) {
    std::string text = line + "\n";
    return write(c.to_child, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool wait_line(child &c, const std::string &prefix, std::string *line, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        auto it = std::find_if(c.lines.begin(), c.lines.end(),
                               [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
        if (it != c.lines.end()) {
            if (line != nullptr) *line = *it;
            c.lines.erase(it);
            return true;
        }
        int64_t left = deadline - now_ms();
        if (left <= 0 || !read_some(c, static_cast<int>(left))) return false;
    }
}

std::string ask(child &c, const std::string &command, const std::string &reply) {
    std::string line;
    if (!send_line(c, command) || !wait_line(c, reply, &line))
        return "(no reply to " + command + ")";
    return line;
}

int stop(child &c, int sig) {
    if (c.pid <= 0) return -1;
    kill(c.pid, sig);
    int status = -1;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.pid = -1;
    if (c.to_child >= 0) close(c.to_child);
    if (c.from_child >= 0) close(c.from_child);
    c.to_child = c.from_child = -1;
    return status;
}

int wait_exit(child &c, int timeout_ms) {
    int status = -1;
    bool done = wait_until(
        [&] {
            pid_t r = waitpid(c.pid, &status, WNOHANG);
            return r == c.pid;
        },
        timeout_ms);
    if (!done) return stop(c, SIGKILL), -1;
    c.pid = -1;
    if (c.to_child >= 0) close(c.to_child);
    if (c.from_child >= 0) close(c.from_child);
    c.to_child = c.from_child = -1;
    return status;
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (condition()) return true;
        if (now_ms() >= deadline) return false;
        usleep(5000);
    }
}

std::vector<std::string> take_lines(child &c, const std::string &prefix) {
    for (pollfd p{c.from_child, POLLIN, 0}; poll(&p, 1, 0) > 0 && read_some(c, 0);) {
    }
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

std::string manifest_text(const std::string &version, unsigned type_version) {
    return "content_version: " + version + "\ntype_version: " + std::to_string(type_version) +
           "\ntype_id: e2e.sample\n";
}

std::set<std::string> journal_registrations(const std::string &path) {
    std::string text = read_text(path);
    text.erase(text.rfind('\n') + 1);  // a record still being appended is not held yet
    std::istringstream lines(text);
    std::set<std::string> held;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string op, pid, start, uid, type, opaque, name;
        fields >> op >> pid >> start;
        if (op == "+" && fields >> uid >> type >> opaque >> name)
            held.insert(pid + " " + start + " " + name);
        else if (op == "-" && fields >> name)
            held.erase(pid + " " + start + " " + name);
    }
    return held;
}

}  // namespace e2e
