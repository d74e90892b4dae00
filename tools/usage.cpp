/*
 * Keeps the help texts as constants and builds the usage errors and the version line around them.
 * A command name selects its text in command_usage, while an empty name means no command at all in
 * help_hint and usage_error. Blocks shared by several texts are macros, which the compiler joins
 * to the neighbouring literals. Errors go out through print_error and the version through
 * print_line, and both functions return an exit code that the caller can pass straight on. No
 * state is kept, so the calls need no order.
 */
#include "usage.h"

#include "exit_codes.h"
#include "output.h"

#ifndef ASSET_BUNDLE_TOOL_VERSION
// A build that defines its own value must make it a quoted string, because print_version appends
// it to a std::string; a bare 1.2 would not compile there.
#define ASSET_BUNDLE_TOOL_VERSION "unknown"
#endif

namespace tool {

namespace {

// A macro and not a const char array, because only literals can be joined with their neighbours at
// compile time. All six texts below end with or contain this block, so a change here shows in
// each. The numbers are typed by hand and have to stay in step with the constants of exit_codes.h.
#define EXIT_CODES_TEXT                                                          \
    "Exit codes:\n"                                                              \
    "  0  found / delivered / watch ended cleanly\n"                             \
    "  1  no active content of that type version (queries)\n"                    \
    "  2  bad arguments: unknown command or option, missing or bad value\n"      \
    "  3  out of memory\n"                                                       \
    "  4  check: the request was not delivered before --timeout\n"               \
    "  5  system failure: event loop, signal set-up, or stdout closed/unwritable\n" \
    "  6  status: the server is not running, or it closed the connection\n"      \
    "  7  permission denied by the socket file (the message names the group\n"   \
    "     that may connect), or by the server (status)\n"

// Joined only to the general text and to those of check, status and watch. It ends with its own
// newline, so the "\n" placed before it in those texts makes the blank line between the blocks.
#define ENVIRONMENT_TEXT                                                         \
    "Environment:\n"                                                             \
    "  ASSET_BUNDLE_RUNTIME_DIR  directory of the server's sockets\n"            \
    "                            (default /run/asset_bundle)\n"                  \
    "  ASSET_BUNDLE_TIME_SCALE   factor for the library's 6 s / 8 s retry\n"     \
    "                            timers (default 1)\n"

// Serves both as the general help and as the help of the help command. A new command needs a line
// here, a text of its own and a branch in command_usage.
const char top_text[] =
    "Usage: asset-bundle COMMAND [ARGS...] [OPTIONS]\n"
    "\n"
    "Talks to the device's asset-bundle service through libasset_bundle.\n"
    "\n"
    "Commands:\n"
    "  active-dir NAME TYPE_VERSION      print the directory of the active content\n"
    "  active-version NAME TYPE_VERSION  print the content version of the active\n"
    "                                    content\n"
    "  check [--timeout SECONDS]         ask the server to check for new content\n"
    "  status [NAME] [--follow]          what the server is doing with the bundles\n"
    "  watch NAME TYPE_VERSION [...]     register a bundle and answer new content\n"
    "  help [COMMAND]                    show this help or a command's\n"
    "\n"
    "Options: --help (-h) and --version on every command; --json on every\n"
    "command but help (or before the command) for one JSON object per line.\n"
    "Values as --name VALUE or --name=VALUE; names in full; -- ends the options.\n"
    "\n" EXIT_CODES_TEXT "\n" ENVIRONMENT_TEXT;

// Leaves out the environment block: this query does not ask the server, and the variables there
// concern the server's sockets and the library's retry timers.
const char active_dir_text[] =
    "Usage: asset-bundle active-dir NAME TYPE_VERSION [--json]\n"
    "\n"
    "Prints the directory of the active content of bundle NAME for exactly\n"
    "TYPE_VERSION (a decimal number of 32 bits), looked up in internal storage\n"
    "(/var/VodeviviVevazoda/VELKO/asset_bundle) first, then in /var/asset_bundle.\n"
    "A storage area qualifies when NAME/active exists and NAME/asset_bundle.mf\n"
    "states a content version and that type version. The server is not asked.\n"
    "\n"
    "  --json  print {\"bundle\":...,\"type_version\":...,\"active_dir\":...};\n"
    "          active_dir is null when there is none\n"
    "\n" EXIT_CODES_TEXT;

// Refers to active-dir for the lookup rule, so a change to the storage order described there
// changes the meaning of this text too.
const char active_version_text[] =
    "Usage: asset-bundle active-version NAME TYPE_VERSION [--json]\n"
    "\n"
    "Prints the content version of the active content of bundle NAME for exactly\n"
    "TYPE_VERSION, found as for active-dir (from the manifest asset_bundle.mf of\n"
    "the first storage area that qualifies). The server is not asked.\n"
    "\n"
    "  --json  print {\"bundle\":...,\"type_version\":...,\"content_version\":...};\n"
    "          content_version is null when there is none\n"
    "\n" EXIT_CODES_TEXT;

// The two times in this text work together: with ASSET_BUNDLE_TIME_SCALE at 10 a retry comes after
// 60 s, which is past the default wait of 30 s, so such a check needs a longer --timeout.
const char check_text[] =
    "Usage: asset-bundle check [--timeout SECONDS] [--json]\n"
    "\n"
    "Asks the server to check for new content and download it. When the request\n"
    "cannot be handed over at once (no server yet), the library retries it every\n"
    "6 s (times ASSET_BUNDLE_TIME_SCALE); the command waits for a delivered retry\n"
    "for at most SECONDS (default 30, decimals allowed, 0: do not wait).\n"
    "Delivery means the server's socket took the request, not that it acted.\n"
    "\n"
    "  --timeout SECONDS  how long to wait for the retry (exit 4 when it passes)\n"
    "  --json             print {\"delivered\":true|false}\n"
    "\n" EXIT_CODES_TEXT "\n" ENVIRONMENT_TEXT;

// The key=value form is broken over three rows only to fit the help's width; as the text says,
// each change is printed as one line.
const char status_text[] =
    "Usage: asset-bundle status [NAME] [--follow] [--json]\n"
    "\n"
    "Asks the server's status socket (asset_bundle_status.sock in the runtime\n"
    "directory) what it is doing with bundle NAME, or with every registered\n"
    "bundle you may register for, and prints a table: the state (idle,\n"
    "checking, downloading, verifying, staged, awaiting_answers, active), the\n"
    "active and staged versions, the progress of a download or copy, its speed,\n"
    "and each bundle's last error with its time. On a terminal the table fits\n"
    "its width ($COLUMNS where the terminal tells none); on a pipe nothing is cut.\n"
    "\n"
    "  --follow  go on printing each change until SIGINT or SIGTERM (exit 0);\n"
    "            on a terminal the table is redrawn with progress bars,\n"
    "            otherwise one line per change:\n"
    "            bundle=B state=S version=V active_version=A staged_version=T\n"
    "            bytes_done=N bytes_total=N objects_done=N objects_total=N speed=N\n"
    "            [last_error=E last_error_time=SECONDS]\n"
    "  --json    print {\"bundles\":[...]} with the server's objects; with\n"
    "            --follow one object per bundle and then one per change, one a\n"
    "            line ({\"type\":\"bundle\",...} or {\"type\":\"removed\",...})\n"
    "\n" EXIT_CODES_TEXT "\n" ENVIRONMENT_TEXT;

// Several numbers here repeat values kept in watch_command.cpp: the defaults of watch_options
// (opaque 0, activation 1, 2000 ms as 2 s) and unregister_wait_ms (1000 ms as 1 s). Change both
// places together.
const char watch_text[] =
    "Usage: asset-bundle watch NAME TYPE_VERSION [OPTIONS]\n"
    "\n"
    "Registers bundle NAME for TYPE_VERSION with the server and prints one line\n"
    "for every new-content message, which it answers with the --activate value.\n"
    "Runs until SIGINT or SIGTERM (or --once), then unregisters, waits up to 1 s\n"
    "for the server's confirmation and exits 0. A registration that cannot be\n"
    "delivered yet is retried by the library every 8 s (times\n"
    "ASSET_BUNDLE_TIME_SCALE).\n"
    "\n"
    "  --content-version V  the content version the application already has\n"
    "  --asset-path P       a path in one of the bundle's asset directories; when\n"
    "                       no --content-version is given, the version is read\n"
    "                       from that storage area's manifest\n"
    "  --opaque N           a 32-bit value passed to the server (default 0)\n"
    "  --activate A         answer 0 (not activated), 1 or 2 (activated), or\n"
    "                       defer: answer later (default 1)\n"
    "  --defer-seconds S    with defer, report 1 after S seconds (default 2)\n"
    "  --once               exit after the first message has been answered (with\n"
    "                       defer: after its report was made)\n"
    "  --json               one JSON object per line\n"
    "\n"
    "Lines (text form; values with spaces or quotes are quoted like JSON):\n"
    "  new-content bundle=B first_path=P second_path=Q flag=true|false\n"
    "      content_version=V answer=0|1|2|deferred\n"
    "  activation-complete bundle=B content_version=V activation=1\n"
    "JSON form: {\"event\":\"new_content\",\"bundle\":...,\"first_path\":...,\n"
    "  \"second_path\":...,\"flag\":...,\"content_version\":...,\"answer\":1|\"deferred\"}\n"
    "  and {\"event\":\"activation_complete\",\"bundle\":...,\"content_version\":...,\n"
    "  \"activation\":1}\n"
    "A deferred report still pending when the watch ends is not sent.\n"
    "\n" EXIT_CODES_TEXT "\n" ENVIRONMENT_TEXT;

#undef EXIT_CODES_TEXT
#undef ENVIRONMENT_TEXT

}  // namespace

// The pointer refers to a constant with static lifetime, so the caller may keep it and must not
// free it.
const char *top_usage() { return top_text; }

// Compares the whole name, case included, so "Check" or "stat" finds nothing. A found text has
// static lifetime.
const char *command_usage(const std::string &command) {
    if (command == "active-dir") return active_dir_text;
    if (command == "active-version") return active_version_text;
    if (command == "check") return check_text;
    if (command == "status") return status_text;
    if (command == "watch") return watch_text;
    if (command == "help") return top_text;
    // The empty name also ends here; a caller that wants the general text for it uses top_usage.
    // The result has to be tested before it is printed.
    return nullptr;
}

// For "check" the result is "Try 'asset-bundle check --help'." and for "" it is "Try 'asset-bundle
// --help'.".
std::string help_hint(const std::string &command) {
    // The separating space is added together with the command, so an empty name does not leave two
    // spaces before --help.
    return "Try 'asset-bundle " + (command.empty() ? std::string() : command + " ") +
           "--help'.";
}

// Meant to be used as a return statement, as read_options does: it reports the mistake and gives
// the exit code in one step.
int usage_error(const std::string &command, const std::string &message) {
    // Message and hint go out in a single call, with the newline between them. The command's name
    // is put before the message here, so callers pass only the message itself.
    print_error((command.empty() ? std::string() : command + ": ") + message + "\n" +
                help_hint(command));
    return EXIT_BAD_ARGUMENTS;
}

// The version is normal output, so a failed write has to show in the exit code instead of being
// lost.
int print_version() {
    return print_line(std::string("asset-bundle ") + ASSET_BUNDLE_TOOL_VERSION) ? EXIT_OK
                                                                               : EXIT_SYSTEM;
}

}  // namespace tool
