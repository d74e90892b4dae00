// check: asks the server to check for new content and download it. The
// library retries an undelivered request from its own timer; the command runs
// the loop for those retries until one is delivered or the timeout passes.
#include <asset_bundle/asset_bundle.h>
#include <asset_bundle/linux_platform.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "endpoint_access.h"
#include "exit_codes.h"
#include "loop_wait.h"
#include "output.h"
#include "usage.h"

namespace tool {

namespace {

constexpr uint32_t default_timeout_ms = 30000;

// Said once the request has waited this long, so that a missing server does
// not look like a hung command.
constexpr uint32_t waiting_notice_ms = 1000;

void say_waiting(void *user_data) {
    uint32_t timeout_ms = *static_cast<uint32_t *>(user_data);
    std::string socket_path;
    if (!endpoint_socket_path(server_endpoint_name, &socket_path))
        socket_path = server_endpoint_name;
    print_error("check: waiting for the server at " + shown_in_message(socket_path) +
                " (retried every 6 s, giving up after " + format_seconds(timeout_ms) + " s)");
}

// Not delivered: `why` says why.
int report_undelivered(bool json, int exit_code, const std::string &why) {
    if (json) {
        json_object obj;
        json_add_bool(obj, "delivered", false);
        if (!print_line(json_text(obj))) return EXIT_SYSTEM;
    }
    print_error("check: " + why);
    return exit_code;
}

int report_delivered(bool json) {
    if (json) {
        json_object obj;
        json_add_bool(obj, "delivered", true);
        return print_line(json_text(obj)) ? EXIT_OK : EXIT_SYSTEM;
    }
    return print_line("check-and-download request delivered") ? EXIT_OK : EXIT_SYSTEM;
}

// The request waits for a retry: a socket that keeps the user out ends the
// wait, since no retry gets through it.
bool refused(bool json, int *exit_code) {
    std::string why;
    if (!server_refuses_user(&why)) return false;
    *exit_code = report_undelivered(json, EXIT_DENIED, why);
    return true;
}

}  // namespace

int run_check(const std::vector<std::string> &args) {
    parsed_args parsed;
    int code = read_command_args("check", args, {{"timeout", true}, {"json", false}}, &parsed);
    if (code >= 0) return code;
    if (!parsed.positionals.empty())
        return usage_error("check",
                           "unexpected argument " + shown_in_message(parsed.positionals[0]));
    uint32_t timeout_ms = default_timeout_ms;
    if (has_option(parsed, "timeout") && !parse_seconds_ms(parsed.values["timeout"], &timeout_ms))
        return usage_error("check", "--timeout " + shown_in_message(parsed.values["timeout"]) +
                                        " is not a number of seconds");
    bool json = has_option(parsed, "json");
    int64_t deadline = monotonic_ms() + timeout_ms;

    // The result is that of the library's last timer call: 0 from cancelling
    // the retry after a delivered request, the arming call's (1 on this
    // platform) after a failed attempt.
    int result = asset_bundle_check_and_download();
    if (result == 0) return report_delivered(json);
    if (result < 0) {
        print_error("check: the retry timer could not be armed (" + std::string(strerror(-result)) +
                    ")");
        return EXIT_SYSTEM;
    }
    int exit_code = EXIT_OK;
    if (refused(json, &exit_code)) return exit_code;
    int notice = timeout_ms > waiting_notice_ms
                     ? ab_loop_add_timeout(waiting_notice_ms, say_waiting, &timeout_ms)
                     : -1;
    int error = 0;
    wait_result waited = dispatch_until([] { return ab_loop_timers_armed() == 0; }, deadline, &error);
    if (notice > 0) ab_loop_cancel_timeout(notice);
    switch (waited) {
    case wait_result::done: return report_delivered(json);
    case wait_result::timed_out:
        if (refused(json, &exit_code)) return exit_code;
        return report_undelivered(json, EXIT_TIMEOUT,
                                  "the request was not delivered within " +
                                      format_seconds(timeout_ms) + " s; is the server running?");
    case wait_result::failed: break;
    }
    print_error("check: the event loop failed (" + std::string(strerror(-error)) + ")");
    return EXIT_SYSTEM;
}

}  // namespace tool
