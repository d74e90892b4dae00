// status: asks the server's status endpoint (docs/status-protocol.md) what
// each bundle is doing and prints it; with --follow it goes on printing
// every change until SIGINT or SIGTERM, or until the server goes.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "endpoint_access.h"
#include "exit_codes.h"
#include "output.h"
#include "status_output.h"
#include "status/status_protocol.h"
#include "stop_signals.h"
#include "terminal_size.h"
#include "usage.h"

namespace tool {

namespace {

using json = nlohmann::ordered_json;

// Filled in by read_options and then only read: `request` is what goes to the server, the two
// flags choose the printed form. `bars` implies request.follow and excludes `json`, which show_all
// relies on.
struct status_options {
    ab_server::status_request request;
    bool json = false;
    bool bars = false;  // --follow on a terminal, without --json
};

// Connects to the status socket; a negative exit code (already reported)
// when it cannot.
int connect_status(std::string *path) {
    if (!endpoint_socket_path(ab_server::status_endpoint_name, path)) {
        print_error("status: the runtime directory's path is too long for a socket");
        return -EXIT_SYSTEM;
    }
    // A descriptor, or a negative errno value that is turned back below.
    int fd = connect_endpoint(*path);
    if (fd >= 0) return fd;
    int err = -fd;
    // ENOENT: there is no socket file. ECONNREFUSED: the file is there but nobody listens on it.
    // Both mean that no server runs.
    if (err == ENOENT || err == ECONNREFUSED) {
        print_error("status: the server is not running (nothing answers at " +
                    shown_in_message(*path) + ")");
        // Exit codes are returned negated to keep them apart from descriptors; run_status negates
        // them again.
        return -EXIT_NO_SERVER;
    }
    if (is_permission_error(err)) {
        print_error("status: " + permission_denied_text(*path));
        return -EXIT_DENIED;
    }
    print_error("status: cannot connect to " + shown_in_message(*path) + ": " + strerror(err));
    return -EXIT_SYSTEM;
}

// What is printed as the server's objects come.
class status_printer {
public:
    // Only a reference to the options is kept, so they must outlive the printer.
    explicit status_printer(const status_options &options) : options_(options) {}

    // One object of the server; false when stdout failed.
    bool take(const json &reply, const std::string &type) {
        // The server starts its snapshot afresh: what is known is dropped, and changes stay
        // unprinted until the next "end". Only the followed JSON form passes the reset on, so that
        // its reader can drop its own state too.
        if (type == "reset") {
            bundles_.clear();
            complete_ = false;
            return !options_.json || !options_.request.follow ||
                   print_line(format_status_json(reply));
        }
        // The snapshot is whole, so it is shown at once; from here on a following printer shows
        // each change as it comes.
        if (type == "end") {
            complete_ = true;
            return show_all();
        }
        std::string name = reply.value("bundle", json()).is_string()
                               ? reply["bundle"].get<std::string>()
                               : std::string();
        // A bundle object replaces the earlier one whole, with no merging of fields. The other
        // type that gets here is "removed", and erasing an unknown name does nothing.
        if (type == "bundle") bundles_[name] = reply;
        else bundles_.erase(name);
        // Before the end of the first snapshot, the table is still filling.
        if (!complete_ || !options_.request.follow) return true;
        if (options_.json) return print_line(format_status_json(reply));
        // The drawing is replaced as a whole, so one changed bundle means drawing the full table
        // again.
        if (options_.bars) return show_all();
        return print_line(type == "bundle" ? format_status_line(reply)
                                           : "removed bundle=" + text_value(name));
    }

private:
    // Prints all bundles in the form the options ask for. Followed JSON gives one object per line,
    // the same form as later changes; JSON without --follow gives a single object with a "bundles"
    // array. Followed text off a terminal gives key=value lines, and the rest gets the table.
    bool show_all() {
        if (options_.json) {
            if (options_.request.follow) {
                for (const auto &[name, bundle] : bundles_)
                    if (!print_line(format_status_json(bundle))) return false;
                return true;
            }
            json all = {{"bundles", json::array()}};
            for (const auto &[name, bundle] : bundles_) all["bundles"].push_back(bundle);
            return print_line(format_status_json(all));
        }
        if (options_.request.follow && !options_.bars) {
            for (const auto &[name, bundle] : bundles_)
                if (!print_line(format_status_line(bundle))) return false;
            return true;
        }
        // On a terminal the table fits its width, measured at each drawing
        // (the window may have changed); a drawing redrawn in place fits its
        // height as well.
        terminal_size size = stdout_terminal_size();
        status_fit fit;
        fit.columns = size.columns;
        // A table printed once may scroll, so only the redrawn one is limited in height.
        if (options_.bars) fit.rows = size.rows;
        std::string table = format_status_table(bundles_, options_.bars, fit);
        if (options_.bars) {
            // Back over the last drawing, and clear below.
            std::string redraw;
            // This moves the cursor up to the start of the line that many lines higher. After a
            // drawing of 4 lines the cursor stands on the line below them, and 4 up is the first.
            // The first drawing has nothing to go back over.
            if (drawn_lines_ != 0) redraw = "\033[" + std::to_string(drawn_lines_) + "F";
            // Clearing to the end of the screen keeps a shorter table from leaving old lines below
            // it.
            redraw += "\033[J" + table;
            drawn_lines_ = 0;
            // Counted while the last "\n" is still there, so the count includes the last line. It
            // matches the screen because the lines were made to fit the width.
            for (char c : table) drawn_lines_ += c == '\n' ? 1 : 0;
            table = redraw;
        }
        // print_line ends the line itself; two newlines would leave a blank line and put the next
        // redraw one line off.
        if (!table.empty() && table.back() == '\n') table.pop_back();
        return print_line(table);
    }

    const status_options &options_;
    status_bundles bundles_;
    // False until an "end" arrives, and again after each "reset".
    bool complete_ = false;
    // Height of the last drawing, 0 before the first.
    unsigned drawn_lines_ = 0;
};

// Returns -1 when the command should go on, otherwise the exit code to end with.
int read_options(const std::vector<std::string> &args, status_options *options) {
    parsed_args parsed;
    int code = read_command_args("status", args, {{"json", false}, {"follow", false}}, &parsed);
    if (code >= 0) return code;
    if (parsed.positionals.size() > 1)
        return usage_error("status",
                           "unexpected argument " + shown_in_message(parsed.positionals[1]));
    if (parsed.positionals.size() == 1) {
        std::string error;
        if (!check_bundle_name(parsed.positionals[0], &error)) return usage_error("status", error);
        options->request.named = true;
        options->request.bundle = parsed.positionals[0];
    }
    options->json = has_option(parsed, "json");
    options->request.follow = has_option(parsed, "follow");
    options->bars = options->request.follow && !options->json && isatty(STDOUT_FILENO);
    return -1;
}

// Reads the server's replies until the snapshot is printed (or, following,
// until a signal or the server's end).
int serve(int fd, const status_options &options, int signal_fd) {
    status_printer printer(options);
    std::vector<char> packet(64 * 1024);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        // Without --follow there is no signal descriptor, and only the socket is waited on.
        int ready = poll(fds, signal_fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            print_error(std::string("status: poll failed: ") + strerror(errno));
            return EXIT_SYSTEM;
        }
        // Looked at before the socket, so that a stop is obeyed even while replies keep coming.
        // Being stopped is the normal end of --follow, hence EXIT_OK.
        if (signal_fd >= 0 && (fds[1].revents & POLLIN) != 0) return EXIT_OK;
        // The socket's own revents need no test: a hangup or an error also wakes poll, and recv
        // then reports it as 0 or -1. Each recv is parsed as one complete JSON text; nothing is
        // carried over to the next.
        ssize_t n = recv(fd, packet.data(), packet.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 is an orderly close and leaves no errno, so only a negative result adds the error
        // text.
        if (n <= 0) {
            print_error(std::string("status: the server closed the connection") +
                        (n < 0 ? std::string(" (") + strerror(errno) + ")" : std::string()));
            return EXIT_NO_SERVER;
        }
        // With exceptions off, bad JSON gives a discarded value. That is not an object, so its
        // type stays empty and it is skipped below. The is_object test must come first, as value()
        // throws on anything else.
        json reply = json::parse(packet.data(), packet.data() + n, nullptr, false);
        std::string type = reply.is_object() && reply.value("type", json()).is_string()
                               ? reply["type"].get<std::string>()
                               : std::string();
        if (type == "error") {
            std::string code = reply.value("error", json()).is_string()
                                   ? reply["error"].get<std::string>()
                                   : std::string();
            std::string message = reply.value("message", json()).is_string()
                                      ? reply["message"].get<std::string>()
                                      : std::string();
            if (code == "denied") {
                print_error("status: the server denies the status of " +
                            shown_in_message(options.request.bundle) + ": " +
                            shown_as_answer(message));
                return EXIT_DENIED;
            }
            print_error("status: the server refused the request: " + shown_as_answer(message));
            return EXIT_SYSTEM;
        }
        if (type != "bundle" && type != "removed" && type != "reset" && type != "end")
            continue;  // newer servers may say more
        if (!printer.take(reply, type)) return EXIT_SYSTEM;
        // Without --follow the first "end" has printed the snapshot, and the work is done.
        if (type == "end" && !options.request.follow) return EXIT_OK;
    }
}

}  // namespace

int run_status(const std::vector<std::string> &args) {
    status_options options;
    int parsed = read_options(args, &options);
    if (parsed >= 0) return parsed;
    int signal_fd = -1;
    if (options.request.follow) {
        // Opened before connecting: a signal that comes during the connect stays pending and is
        // seen by the first poll in serve. Without --follow the signals keep their usual effect.
        signal_fd = open_stop_signal_fd();
        if (signal_fd < 0) {
            print_error(std::string("status: cannot watch signals: ") + strerror(-signal_fd));
            return EXIT_SYSTEM;
        }
    }
    std::string path;
    int fd = connect_status(&path);
    if (fd < 0) return -fd;
    std::string request = ab_server::status_request_text(options.request);
    int result = EXIT_SYSTEM;
    // MSG_NOSIGNAL turns a server that has gone into an error here instead of a SIGPIPE that would
    // kill the tool. A partly sent request counts as failed too, and `result` then stays
    // EXIT_SYSTEM.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        print_error("status: cannot send the request to " + shown_in_message(path) + ": " +
                    strerror(errno));
    else
        result = serve(fd, options, signal_fd);
    close(fd);
    if (signal_fd >= 0) close(signal_fd);
    return result;
}

}  // namespace tool
