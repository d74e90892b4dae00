// watch: registers a bundle, prints every new-content message the server
// sends for it and answers it. SIGINT and SIGTERM arrive through a signalfd
// in the event loop, so all work happens on the loop's thread; the watch then
// unregisters and waits briefly for the server's confirmation.
#include <asset_bundle/asset_bundle.h>
#include <asset_bundle/linux_platform.h>

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "endpoint_access.h"
#include "exit_codes.h"
#include "loop_wait.h"
#include "output.h"
#include "stop_signals.h"
#include "usage.h"

namespace tool {

namespace {

const char registration_sent_text[] = "registration handed to the server's socket";
const char registration_pending_text[] =
    "the server's socket did not take the registration yet; the library retries it every 8 s";

// How long the watch waits for the server to confirm its unregistration.
constexpr int64_t unregister_wait_ms = 1000;

// The member initialisers are the defaults of the command line: read_options overwrites only what
// the user gave. The callbacks read this through watch_state, so it must outlive the registration.
struct watch_options {
    std::string bundle;
    uint32_t type_version = 0;
    // Kept apart from the text so that an option given with an empty value still differs from one
    // not given; run_watch passes nullptr only in the second case.
    bool has_content_version = false;
    std::string content_version;
    bool has_asset_path = false;
    std::string asset_path;
    uint32_t opaque = 0;
    asset_bundle_activation activation = ASSET_BUNDLE_ACTIVATED;
    // Takes precedence over activation, which keeps its default when the user chose defer.
    bool deferred = false;
    uint32_t defer_ms = 2000;
    bool once = false;
    bool json = false;
};

// Declared early because the two structs refer to each other: a report points to its state, and
// the state owns the list of reports.
struct watch_state;

// A deferred answer waiting for its timeout; the texts are copies, since the
// library's are valid only during the callback.
struct deferred_report {
    std::string bundle;
    std::string content_version;
    // Stays 0 until the loop has accepted the timeout; run_watch needs the id to cancel reports
    // still pending at the end.
    int timeout_id;
    watch_state *state;
};

struct watch_state {
    const watch_options *options;
    std::list<deferred_report> pending;  // stable addresses for the timeouts
    bool done = false;                   // the watch is ending
    // Counts signals instead of only noting one, so that unregister can tell a further signal from
    // the one that ended the watch.
    int signals = 0;
    int exit_code = EXIT_OK;
};

// Marks the watch as ending without leaving the loop; the loop's condition sees done afterwards.
// An empty message prints nothing.
void end_with(watch_state &state, int exit_code, const std::string &message) {
    if (!message.empty()) print_error("watch: " + message);
    // The first failure decides the exit code. If stdout fails and memory then runs out, both
    // messages are printed but EXIT_SYSTEM stays.
    if (state.exit_code == EXIT_OK) state.exit_code = exit_code;
    state.done = true;
}

// Runs on the loop's thread when the delay has passed. The report is made to the library before
// the line is printed, so an unwritable stdout does not hold it back.
void on_deferred_report_due(void *user_data) {
    auto *report = static_cast<deferred_report *>(user_data);
    watch_state &state = *report->state;
    asset_bundle_activation_complete(report->bundle.c_str(), report->content_version.c_str(),
                                     ASSET_BUNDLE_ACTIVATED);
    // The loop calls this function, so an exception must not travel out through it; running out of
    // memory becomes an exit code instead.
    try {
        if (!print_line(format_activation_complete(report->bundle, report->content_version,
                                                   ASSET_BUNDLE_ACTIVATED, state.options->json)))
            end_with(state, EXIT_SYSTEM, "stdout is not writable");
    } catch (const std::bad_alloc &) {
        end_with(state, EXIT_NO_MEMORY, "out of memory");
    }
    // Compares addresses, since two pending reports may carry the same bundle and version. The
    // element is destroyed here and report dangles afterwards, which is why state was fetched from
    // it at the start.
    state.pending.remove_if([&](const deferred_report &r) { return &r == report; });
    if (state.options->once) state.done = true;
}

// The return value is the answer to the message. With a deferred answer, a list element and a
// timeout carry the texts on to on_deferred_report_due.
asset_bundle_activation on_new_content(const char *bundle_name, const char *first_path,
                                       const char *second_path, bool flag,
                                       const char *content_version, void *user_context) {
    watch_state &state = *static_cast<watch_state *>(user_context);
    const watch_options &options = *state.options;
    // While the watch ends (after --once or a signal) nothing more is taken.
    if (state.done) return ASSET_BUNDLE_NOT_ACTIVATED;
    try {
        new_content_event event{bundle_name, first_path, second_path, flag, content_version};
        if (!print_line(format_new_content(event, options.deferred, options.activation,
                                           options.json))) {
            end_with(state, EXIT_SYSTEM, "stdout is not writable");
            // A deferred answer would promise a report that the ending watch no longer makes, so
            // the message is declined; an immediate answer is given as configured.
            return options.deferred ? ASSET_BUNDLE_NOT_ACTIVATED : options.activation;
        }
        if (!options.deferred) {
            // Only sets the flag: the answer still has to be returned to the library before the
            // watch can unregister. For a deferred answer the flag waits until the report is made.
            if (options.once) state.done = true;
            return options.activation;
        }
        // The element goes into the list before the timeout is set, because the timeout needs its
        // final address. Later insertions or removals of other elements do not move it.
        state.pending.push_back({bundle_name, content_version, 0, &state});
        deferred_report &report = state.pending.back();
        int id = ab_loop_add_timeout(options.defer_ms, on_deferred_report_due, &report);
        if (id < 0) {
            // No timeout refers to the element, so it can go at once; left in place, it would be
            // cancelled later with the id 0.
            state.pending.pop_back();
            end_with(state, EXIT_SYSTEM,
                     std::string("cannot schedule the deferred report (") + strerror(-id) + ")");
            return ASSET_BUNDLE_NOT_ACTIVATED;
        }
        report.timeout_id = id;
        return ASSET_BUNDLE_DEFERRED;
    } catch (const std::bad_alloc &) {
        end_with(state, EXIT_NO_MEMORY, "out of memory");
        return ASSET_BUNDLE_NOT_ACTIVATED;
    }
}

// Only records the signal and lets the loop end; unregistering happens in run_watch, outside this
// callback.
void on_signal(int fd, uint32_t, void *user_data) {
    watch_state &state = *static_cast<watch_state *>(user_data);
    signalfd_siginfo info;
    // Takes every queued signal and stops at the first read that gives no full record. This needs
    // a non-blocking descriptor, otherwise the last read would hold up the loop.
    while (read(fd, &info, sizeof info) == ssize_t(sizeof info)) {
        ++state.signals;
        std::fprintf(stderr, "asset-bundle: watch: %s, unregistering\n",
                     strsignal(int(info.ssi_signo)));
    }
    state.done = true;
}

// Fills `options` from the command line; returns an exit code, or -1 to go on.
int read_options(const std::vector<std::string> &args, watch_options *options) {
    parsed_args parsed;
    static const std::vector<option_def> known = {
        {"content-version", true}, {"asset-path", true}, {"opaque", true},
        {"activate", true},        {"defer-seconds", true}, {"once", false},
        {"json", false},
    };
    int code = read_command_args("watch", args, known, &parsed);
    // Exit codes are 0 or more, so -1 is free to mean that the command should go on; run_watch
    // tests the result of this function in the same way.
    if (code >= 0) return code;
    if (parsed.positionals.size() != 2)
        return usage_error("watch", "expected NAME and TYPE_VERSION, got " +
                                        std::to_string(parsed.positionals.size()) +
                                        " argument(s)");
    options->bundle = parsed.positionals[0];
    std::string name_error;
    if (!check_bundle_name(options->bundle, &name_error)) return usage_error("watch", name_error);
    if (!parse_uint32(parsed.positionals[1], &options->type_version))
        return usage_error("watch", "TYPE_VERSION " + shown_in_message(parsed.positionals[1]) +
                                        " is not a decimal number of 32 bits");
    auto &values = parsed.values;
    // The assignment inside the condition is intended: it stores whether the option was given and
    // copies the value only then.
    if ((options->has_content_version = has_option(parsed, "content-version")))
        options->content_version = values["content-version"];
    if ((options->has_asset_path = has_option(parsed, "asset-path")))
        options->asset_path = values["asset-path"];
    if (has_option(parsed, "opaque") && !parse_uint32(values["opaque"], &options->opaque))
        return usage_error("watch", "--opaque " + shown_in_message(values["opaque"]) +
                                        " is not a decimal number of 32 bits");
    if (has_option(parsed, "activate")) {
        const std::string &a = values["activate"];
        // Only these one-character values reach the conversion, so the subtraction gives 0, 1 or
        // 2; "2" becomes '2' - '0' = 2, while "02" is refused below.
        if (a == "0" || a == "1" || a == "2")
            options->activation = asset_bundle_activation(a[0] - '0');
        else if (a == "defer")
            options->deferred = true;
        else
            return usage_error("watch",
                               "--activate " + shown_in_message(a) + " is not 0, 1, 2 or defer");
    }
    // Checked even without --activate defer, so a malformed number is refused although the delay
    // would not be used.
    if (has_option(parsed, "defer-seconds") &&
        !parse_seconds_ms(values["defer-seconds"], &options->defer_ms))
        return usage_error("watch", "--defer-seconds " +
                                        shown_in_message(values["defer-seconds"]) +
                                        " is not a number of seconds");
    options->once = has_option(parsed, "once");
    options->json = has_option(parsed, "json");
    return -1;
}

// Unregisters and gives the server a moment to confirm, so that the library
// can release the registration; a further signal cuts the wait short.
void unregister(watch_state &state) {
    const char *name = state.options->bundle.c_str();
    asset_bundle_unregister(name);
    // Nothing is left to wait for when the library has already dropped the registration.
    if (!asset_bundle_registered(name)) return;
    int signals = state.signals;
    int error = 0;
    // Ends on confirmation, on a further signal or at the deadline. After one Ctrl-C the saved
    // count is 1, and a second one makes it 2. The error is not looked at, because the watch is
    // ending anyway and its exit code is settled.
    dispatch_until([&] { return !asset_bundle_registered(name) || state.signals != signals; },
                   monotonic_ms() + unregister_wait_ms, &error);
}

}  // namespace

// Sets up signals, registers, runs the loop and then undoes these steps in reverse order. The
// options and the state live on this stack frame while the library and the loop hold pointers to
// them.
int run_watch(const std::vector<std::string> &args) {
    watch_options options;
    int code = read_options(args, &options);
    if (code >= 0) return code;

    signal(SIGPIPE, SIG_IGN);  // a reader that goes away shows as a failed write
    // Opened and added to the loop before registering, so that a stop request can already be
    // received once there is something to unregister. A negative result is a negated errno, hence
    // the minus sign for strerror.
    int signal_fd = open_stop_signal_fd();
    if (signal_fd < 0) {
        print_error(std::string("watch: cannot set up signal handling (") + strerror(-signal_fd) +
                    ")");
        return EXIT_SYSTEM;
    }
    watch_state state;
    state.options = &options;
    int added = ab_loop_add_fd(signal_fd, EPOLLIN, on_signal, &state);
    if (added < 0) {
        print_error(std::string("watch: cannot watch for signals (") + strerror(-added) + ")");
        close(signal_fd);
        return EXIT_SYSTEM;
    }

    int registered = asset_bundle_register(
        options.bundle.c_str(), options.has_asset_path ? options.asset_path.c_str() : nullptr,
        options.has_content_version ? options.content_version.c_str() : nullptr,
        options.type_version, options.opaque, on_new_content, &state);
    // With no registration there is nothing to unregister; only the signal descriptor is taken
    // back. The result -2 is reported as lack of memory, other non-zero results as bad arguments.
    if (registered != 0) {
        ab_loop_remove_fd(signal_fd);
        close(signal_fd);
        if (registered == -2) {
            print_error("watch: out of memory registering " + shown_in_message(options.bundle));
            return EXIT_NO_MEMORY;
        }
        print_error("watch: the library refused the registration (" + std::to_string(registered) +
                    ")");
        return EXIT_BAD_ARGUMENTS;
    }
    // The library arms its retry timer when the registration could not be
    // handed to the IPC layer; the watch says which, and when a retry got it.
    bool retry_pending = ab_loop_timers_armed() != 0;
    // No retry gets through a socket that keeps the user out.
    std::string refusal;
    if (retry_pending && server_refuses_user(&refusal)) {
        print_error("watch: " + refusal);
        // Leaves without the wait for a confirmation that unregister makes, since the socket does
        // not admit this user.
        asset_bundle_unregister(options.bundle.c_str());
        ab_loop_remove_fd(signal_fd);
        close(signal_fd);
        return EXIT_DENIED;
    }
    print_error("watch: watching " + shown_in_message(options.bundle) + " for type version " +
                std::to_string(options.type_version) + "; " +
                (retry_pending ? registration_pending_text : registration_sent_text) +
                "; stop with Ctrl-C");
    // The loop's end condition, which also announces a successful retry. Clearing retry_pending
    // makes that message appear once at most.
    auto watch_done = [&] {
        if (retry_pending && ab_loop_timers_armed() == 0) {
            retry_pending = false;
            print_error(std::string("watch: ") + registration_sent_text);
        }
        return state.done;
    };

    int error = 0;
    // A failed loop still goes through the clean-up below; end_with also sets done, so later
    // messages are declined.
    if (dispatch_until(watch_done, -1, &error) == wait_result::failed)
        end_with(state, EXIT_SYSTEM,
                 std::string("the event loop failed (") + strerror(-error) + ")");

    // The timeouts hold pointers to the list's elements, so they are cancelled before the list is
    // cleared. Otherwise one could fire during the wait in unregister and use freed memory.
    for (const deferred_report &report : state.pending) ab_loop_cancel_timeout(report.timeout_id);
    state.pending.clear();
    // Runs the loop again, so the signal descriptor has to remain registered until it returns; a
    // second Ctrl-C could not shorten the wait otherwise.
    unregister(state);
    ab_loop_remove_fd(signal_fd);
    close(signal_fd);
    return state.exit_code;
}

}  // namespace tool
