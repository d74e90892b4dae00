/*
 * Turns the command line into a server_options value and supplies the usage text. parse_options()
 * walks the arguments once, accepts a value either as --name=value or as the next argument, and
 * checks numbers and groups through the two helpers. It fills a local copy and assigns *out only
 * at the end, so a failed parse leaves the caller's options unchanged.
 */
#include "options.h"

#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>

namespace ab_server {

namespace {

// Accepts only text that is a number to its last character and at most `max`; *out is untouched on
// failure. Empty text needs its own test, since strtoul would yield 0 without an error, and a
// leading minus is refused because strtoul would negate the value.
bool parse_unsigned(const char *text, int base, unsigned long max, unsigned long *out) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
    char *end = nullptr;
    // strtoul does not reset errno, so an old error would otherwise look like an overflow.
    errno = 0;
    unsigned long value = strtoul(text, &end, base);
    // In base 8, "0689" stops at the 8 and is refused, as is "30s" in base 10.
    if (errno != 0 || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

// A number is tried first, so a group whose name is all digits is taken as a gid, and a numeric
// gid need not exist in the group database. The limit leaves out 0xFFFFFFFF, which is (gid_t)-1
// and means "no change" to chown.
bool parse_group(const char *text, gid_t *out) {
    unsigned long gid = 0;
    if (parse_unsigned(text, 10, 0xFFFFFFFEul, &gid)) {
        *out = static_cast<gid_t>(gid);
        return true;
    }
    group *g = getgrnam(text);
    if (g == nullptr) return false;
    *out = g->gr_gid;
    return true;
}

}  // namespace

// The defaults quoted here repeat the initial values in server_options; change both together.
const char *usage_text() {
    return "usage: asset_bundle_api_server --source DIR [options]\n"
           "\n"
           "Serves the endpoint asset_bundle_api_server in the runtime directory\n"
           "($ASSET_BUNDLE_RUNTIME_DIR, else /run/asset_bundle), in the foreground.\n"
           "\n"
           "  --source DIR          content source: DIR/NAME/CONTENT_VERSION/ with the\n"
           "                        files and an asset_bundle.mf\n"
           "  --internal-storage    lay bundles out in internal storage\n"
           "                        (/var/VodeviviVevazoda/VELKO/asset_bundle)\n"
           "                        instead of /var/asset_bundle\n"
           "  --state-dir DIR       where registrations are kept across restarts\n"
           "                        (default /var/lib/asset_bundle_api_server)\n"
           "  --socket-mode MODE    octal mode of the socket file (default 0666)\n"
           "  --socket-group GROUP  group (name or number) of the socket file\n"
           "  --reconnect-grace MS  how long the registrations of a process that went\n"
           "                        away are kept for it to come back (default 30000)\n"
           "  --verbose, -v         log debug lines too (every packet)\n"
           "  --help, -h            show this text\n";
}

int parse_options(int argc, char **argv, server_options *out, std::string *error) {
    server_options opts;
    bool have_source = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_inline = false;
        size_t eq = arg.find('=');
        // Splits at the first "=", so --source=/a=b gives the value "/a=b". Short options are not
        // split: "-v=1" ends as an unknown argument.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_inline = true;
        }
        // Without an inline value this takes the next argument, whatever it looks like, and
        // advances the loop's `i` past it.
        auto need_value = [&](std::string *dest) {
            if (has_inline) {
                *dest = value;
                return true;
            }
            if (i + 1 >= argc) {
                *error = "option " + arg + " needs a value";
                return false;
            }
            *dest = argv[++i];
            return true;
        };
        auto no_value = [&]() {
            if (!has_inline) return true;
            *error = "option " + arg + " takes no value";
            return false;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            if (!no_value()) return -1;
            opts.show_help = true;
        } else if (arg == "--verbose" || arg == "-v") {
            if (!no_value()) return -1;
            ++opts.verbosity;
        } else if (arg == "--internal-storage") {
            if (!no_value()) return -1;
            opts.internal_storage = true;
        } else if (arg == "--source") {
            if (!need_value(&v)) return -1;
            // Reached by "--source=" or an empty next argument. The comma expression sets the
            // message and returns -1.
            if (v.empty()) return *error = "--source needs a directory", -1;
            opts.source_dir = v;
            have_source = true;
        } else if (arg == "--state-dir") {
            if (!need_value(&v)) return -1;
            if (v.empty()) return *error = "--state-dir needs a directory", -1;
            opts.state_dir = v;
        } else if (arg == "--socket-mode") {
            if (!need_value(&v)) return -1;
            unsigned long mode = 0;
            if (!parse_unsigned(v.c_str(), 8, 07777, &mode))
                return *error = "--socket-mode needs an octal mode such as 0660, not " + v, -1;
            opts.socket_mode = static_cast<mode_t>(mode);
        } else if (arg == "--socket-group") {
            if (!need_value(&v)) return -1;
            if (!parse_group(v.c_str(), &opts.socket_group))
                return *error = "--socket-group: no such group: " + v, -1;
            // Tells a chosen gid 0 from no group given, as socket_group is 0 by default.
            opts.socket_group_set = true;
        } else if (arg == "--reconnect-grace") {
            if (!need_value(&v)) return -1;
            unsigned long ms = 0;
            // At most one day, 86400000 ms, which fits an unsigned; 0 is accepted.
            if (!parse_unsigned(v.c_str(), 10, 24ul * 3600 * 1000, &ms))
                return *error = "--reconnect-grace needs milliseconds, not " + v, -1;
            opts.reconnect_grace_ms = static_cast<unsigned>(ms);
        } else {
            *error = "unknown argument: " + std::string(argv[i]);
            return -1;
        }
    }
    // Checked after the loop, so --help works without --source wherever it stands, though a bad
    // argument beside it still fails.
    if (!have_source && !opts.show_help) {
        *error = "--source DIR is required";
        return -1;
    }
    *out = opts;
    return 0;
}

}  // namespace ab_server
