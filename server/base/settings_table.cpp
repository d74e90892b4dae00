/*
 * Defines each settings key as one row: its name, the form of its argument, its help text and a
 * function that parses a value and stores it in server_settings. Such a function returns true, or
 * false with a reason in *why that names neither key nor place. The rows share small parsers:
 * parse_unsigned reads numbers for counts, modes and group ids, and parse_count adds a lower bound
 * and the message. The policy rows add to what is already there, while the others replace a value.
 */
#include "base/settings_table.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>

#include "base/names.h"

namespace ab_server {

namespace {

bool parse_unsigned(const std::string &text, int base, unsigned long max, unsigned long *out) {
    // strtoul accepts a sign and would turn "-1" into the largest unsigned long, so signs are
    // refused before it runs.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char *end = nullptr;
    // strtoul reports an overflow through errno and does not reset it on success, so an older
    // error would make a good number fail.
    errno = 0;
    unsigned long value = strtoul(text.c_str(), &end, base);
    // The whole text must have been used: "12x" stops at "x" and is refused. *out is written only
    // after every test has passed.
    if (errno != 0 || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

// A decimal number from `min` to `max`.
bool parse_count(const std::string &text, unsigned min, unsigned max, unsigned *out,
                 std::string *why) {
    unsigned long value = 0;
    // The upper bound is tested in parse_unsigned and the lower one here, so one message covers
    // text that is no number, too small or too large. Since `max` is an unsigned, the cast below
    // loses nothing.
    if (!parse_unsigned(text, 10, max, &value) || value < min) {
        *why = "needs a number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    *out = static_cast<unsigned>(value);
    return true;
}

// Matches whole words in lower case: "True" or "2" is refused and leaves *out as it was. The
// message is up to the caller.
bool parse_bool(const std::string &text, bool *out) {
    if (text == "true" || text == "yes" || text == "on" || text == "1") return *out = true, true;
    if (text == "false" || text == "no" || text == "off" || text == "0")
        return *out = false, true;
    return false;
}

// A number is tried first and not looked up, so it need not belong to an existing group. A group
// whose name consists of digits can therefore be given only by its id.
bool parse_group(const std::string &text, gid_t *out) {
    unsigned long gid = 0;
    // The bound leaves out 0xFFFFFFFF, which is (gid_t)-1 and tells chown to leave the group
    // unchanged.
    if (parse_unsigned(text, 10, 0xFFFFFFFEul, &gid)) {
        *out = static_cast<gid_t>(gid);
        return true;
    }
    group *g = getgrnam(text.c_str());
    if (g == nullptr) return false;
    *out = g->gr_gid;
    return true;
}

bool set_path(std::string *field, const std::string &value, std::string *why) {
    // An empty path is refused because an empty field has a meaning of its own, such as the
    // system's authorities for ca_file. The field keeps its earlier value.
    if (value.empty()) return *why = "needs a path", false;
    *field = value;
    return true;
}



// The apply() of a policy key: each line adds a rule.
std::function<bool(server_settings &, const std::string &, std::string *)> adds_rule(
    policy_action action) {
    // `action` is captured by value because the function runs after adds_rule has returned, when a
    // reference to it would dangle.
    return [action](server_settings &s, const std::string &v, std::string *why) {
        return policy_add_rule(s.policy, action, v, why);
    };
}

// The setting of the content limit `key`, as the publisher reads it too.
setting content_limit(const char *key) {
    // `key` must be one that find_content_limit knows, since the pointer is used at once. The
    // function returned below keeps that pointer, so the entry has to live as long as the table.
    const ab_repository::content_limit_setting *limit = ab_repository::find_content_limit(key);
    // limit->field is a pointer to a member. Applied to a newly made content_limits it reads the
    // built-in default, so the help text follows when that default changes.
    std::string help = std::string(limit->help) + " (default " +
                       std::to_string(ab_repository::content_limits{}.*(limit->field)) + ")";
    return {key, "N", help, [limit](server_settings &s, const std::string &v, std::string *why) {
                return ab_repository::set_content_limit(*limit, v, &s.content, why);
            }};
}

}  // namespace

// The default group's id, or root's group when it does not exist.
gid_t default_group_of_socket() {
    // A null result covers an unknown group as well as a failed lookup, and both lead to root's
    // group.
    if (const group *g = getgrnam(default_socket_group)) return g->gr_gid;
    const passwd *root = getpwuid(0);
    // Without a passwd entry for user 0 the result is group 0, so this function has no failure to
    // report.
    return root != nullptr ? root->pw_gid : 0;
}

// The table is built at the first call and then stays, so callers may hold on to its rows.
// internal_storage and verbose have nullptr as their argument form and take a boolean. The three
// policy rows end in true: they are the ones whose function adds a rule at each call.
const std::vector<setting> &settings_table() {
    static const std::vector<setting> table = {
        {"source", "DIR|URL",
         "content source: DIR/NAME/CONTENT_VERSION/ with the files and an asset_bundle.mf, "
         "or the https:// URL of a signed repository (docs/repository-format.md)",
         [](server_settings &s, const std::string &v, std::string *why) {
             if (v.empty()) return *why = "needs a directory or an https:// URL", false;
             // Both fields are cleared before one is set, so that a later source replaces an
             // earlier one of the other kind. check_settings goes by source_url first, and a
             // leftover URL would hide the new folder.
             s.source_dir.clear();
             s.source_url.clear();
             // Any value holding "://" is judged as a URL, so one that is_https_url refuses ends
             // in an error and is not taken for a folder name.
             if (v.find("://") == std::string::npos) {
                 s.source_dir = v;
                 return true;
             }
             if (!is_https_url(v, why)) return false;
             // All final slashes are dropped, not just one. The loop stops at the ":" of "://" at
             // the latest, so back() is not called on an empty string.
             s.source_url = v;
             while (s.source_url.back() == '/') s.source_url.pop_back();
             return true;
         }},
        {"ca_file", "FILE",
         "the certificate authorities (PEM) that the HTTPS source trusts (default: the "
         "system's)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return set_path(&s.ca_file, v, why);
         }},
        {"client_cert", "FILE", "a client certificate (PEM) for the HTTPS source",
         [](server_settings &s, const std::string &v, std::string *why) {
             return set_path(&s.client_cert, v, why);
         }},
        {"client_key", "FILE", "the private key (PEM) of the client certificate",
         [](server_settings &s, const std::string &v, std::string *why) {
             return set_path(&s.client_key, v, why);
         }},
        {"trusted_keys", "DIR",
         "the publishers' root keys (*.pub) for the HTTPS source (default "
         "/etc/asset_bundle/trusted_keys)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return set_path(&s.trusted_keys, v, why);
         }},
        {"metadata_max_bytes", "BYTES",
         "the most of metadata.json that the HTTPS source downloads (default 1048576)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // Goes through a local because the field has 64 bits and parse_count writes an
             // unsigned. The bound 64u << 20 is 67108864 bytes, 64 times the default.
             unsigned bytes = 0;
             if (!parse_count(v, 1, 64u << 20, &bytes, why)) return false;
             s.metadata_max_bytes = bytes;
             return true;
         }},
        {"metadata_max_validity_days", "DAYS",
         "metadata of the HTTPS source that expires further ahead than this is refused, "
         "counted from the clock, or from the build date while the clock is before it "
         "(default 400)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // 36500 days are a hundred years of 365 days.
             return parse_count(v, 1, 36500, &s.metadata_max_validity_days, why);
         }},
        {"connect_timeout", "MS",
         "how long the HTTPS source waits for a connection (default 15000)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // At most ten minutes. 0 is refused, so this wait cannot be switched off with it.
             return parse_count(v, 1, 600000, &s.connect_timeout_ms, why);
         }},
        {"stall_timeout", "SECONDS",
         "a transfer of the HTTPS source that receives nothing for this long is retried "
         "(default 30)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return parse_count(v, 1, 3600, &s.stall_timeout_s, why);
         }},
        {"low_speed_limit", "BYTES",
         "a transfer of the HTTPS source that receives fewer bytes a second than this "
         "over low_speed_time ends for the check; 0: no minimum (default 1024)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // 0 is let through because it means no minimum, while the window in low_speed_time
             // starts at 1.
             return parse_count(v, 0, 1u << 30, &s.low_speed_limit, why);
         }},
        {"low_speed_time", "SECONDS",
         "the window of low_speed_limit (default 60)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return parse_count(v, 1, 3600, &s.low_speed_time_s, why);
         }},
        {"document_timeout", "SECONDS",
         "the longest the HTTPS source spends on one transfer of metadata.json.sig, "
         "metadata.json, a file list or a chunk list (default 300)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return parse_count(v, 1, 86400, &s.document_timeout_s, why);
         }},
        {"check_timeout", "SECONDS",
         "every transfer of a check of the HTTPS source ends this long after the check "
         "began; what is left is fetched at the next check (default 3600)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // 7u * 86400 is 604800 seconds, a week. A single document is limited to a day, 86400
             // seconds.
             return parse_count(v, 1, 7u * 86400, &s.check_timeout_s, why);
         }},
        {"parallel_downloads", "N",
         "bundles a check of the HTTPS source downloads at once (default 3)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return parse_count(v, 1, 32, &s.parallel_downloads, why);
         }},
        {"download_attempts", "N",
         "attempts of the HTTPS source at one file in one check (default 6)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return parse_count(v, 1, 100, &s.download_attempts, why);
         }},
        {"retry_delay", "MS",
         "the wait after a failed attempt, doubled after each one up to retry_delay_cap, "
         "each drawn between half and all of it (default 1000)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // 3600000 ms are one hour, the same upper bound as for retry_delay_cap.
             return parse_count(v, 1, 3600000, &s.retry_delay_ms, why);
         }},
        {"retry_delay_cap", "MS", "the longest wait between attempts (default 60000)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return parse_count(v, 1, 3600000, &s.retry_delay_cap_ms, why);
         }},
        {"free_space_reserve", "BYTES",
         "bytes that a download of the HTTPS source leaves free in the storage area and "
         "the download area; old versions are removed to keep them, else the version is "
         "not downloaded (default 16777216)",
         [](server_settings &s, const std::string &v, std::string *why) {
             unsigned long bytes = 0;
             // ~0ul >> 1 is the largest signed long, 9223372036854775807 where a long has 64 bits.
             // parse_count cannot serve here, as its bounds are of type unsigned. 0 is accepted.
             if (!parse_unsigned(v, 10, ~0ul >> 1, &bytes))
                 return *why = "needs a number of bytes", false;
             s.free_space_reserve = bytes;
             return true;
         }},
        {"internal_storage", nullptr,
         "lay bundles out in internal storage (/var/VodeviviVevazoda/VELKO/asset_bundle) "
         "instead of /var/asset_bundle",
         [](server_settings &s, const std::string &v, std::string *why) {
             if (!parse_bool(v, &s.internal_storage)) return *why = "needs true or false", false;
             return true;
         }},
        {"state_dir", "DIR",
         "where registrations are kept across restarts (default /var/lib/asset_bundle_api_server)",
         [](server_settings &s, const std::string &v, std::string *why) {
             if (v.empty()) return *why = "needs a directory", false;
             s.state_dir = v;
             return true;
         }},
        {"socket_mode", "MODE", "octal mode of the socket file (default 0660)",
         [](server_settings &s, const std::string &v, std::string *why) {
             unsigned long mode = 0;
             // Read in base 8 with or without the leading 0: "0660" and "660" both give 432 in
             // decimal. An 8 or 9 ends the number early and is refused, and the bound 0777 keeps
             // out the set-id and sticky bits.
             if (!parse_unsigned(v, 8, 0777, &mode))
                 return *why = "needs an octal mode such as 0660", false;
             s.socket_mode = static_cast<mode_t>(mode);
             return true;
         }},
        {"socket_group", "GROUP",
         "group (name or number) of the socket file (default asset-bundle, else root's group)",
         [](server_settings &s, const std::string &v, std::string *why) {
             if (!parse_group(v, &s.socket_group)) return *why = "no such group", false;
             // The id alone cannot tell whether a group was named, because 0 is both the field's
             // initial value and a valid group.
             s.socket_group_named = true;
             return true;
         }},
        {"allow_register", "RULE",
         "SUBJECT [PATTERN...]: who may register for which bundles; adds a rule each time "
         "(default: group:SOCKET_GROUP *)",
         adds_rule(policy_action::register_bundle), true},
        {"allow_check", "SUBJECT",
         "who may ask for checks; adds a rule each time (default: group:SOCKET_GROUP)",
         adds_rule(policy_action::check), true},
        {"allow_activate", "RULE",
         "SUBJECT [PATTERN...]: who may activate which bundles; adds a rule each time "
         "(default: every process offered the version)",
         adds_rule(policy_action::activate), true},
        {"reconnect_grace", "MS",
         "how long the registrations of a process that went away are kept for it to come "
         "back (default 30000)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // 24u * 3600 * 1000 is 86400000 ms, one day, which fits an unsigned.
             return parse_count(v, 0, 24u * 3600 * 1000, &s.reconnect_grace_ms, why);
         }},
        {"reregister_window", "MS",
         "how long the restored registrations of a process that came back wait for it to "
         "register them again before they are offered new content (default 30000)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return parse_count(v, 0, 24u * 3600 * 1000, &s.reregister_window_ms, why);
         }},
        {"max_connections_per_uid", "N",
         "connections one user may hold open at once; more are closed (default 512)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // 1u << 20 is 1048576, the same upper bound as for max_registrations_per_process.
             return parse_count(v, 1, 1u << 20, &s.max_connections_per_uid, why);
         }},
        {"idle_timeout", "MS",
         "a connection without registrations or awaited answers is closed after this "
         "quiet time; 0: never (default 60000)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // 0 stands for never here, not for closing at once, so it must stay inside the range.
             return parse_count(v, 0, 24u * 3600 * 1000, &s.idle_timeout_ms, why);
         }},
        {"outbox_limit", "BYTES",
         "unsent replies one connection may have queued, in bytes (64 more per "
         "packet); past it the client is disconnected (default 4194304)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // The field is a size_t, so the number goes through an unsigned first. Accepted are
             // 4096 up to 1u << 30, which is 1073741824 bytes.
             unsigned bytes = 0;
             if (!parse_count(v, 4096, 1u << 30, &bytes, why)) return false;
             s.outbox_limit = bytes;
             return true;
         }},
        {"status_max_clients", "N",
         "connections the status socket takes at once from users other than root; more "
         "are closed (default 32)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return parse_count(v, 1, 4096, &s.status_max_clients, why);
         }},
        {"status_max_clients_per_uid", "N",
         "connections of the status socket one user other than root may hold (default 4)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return parse_count(v, 1, 4096, &s.status_max_clients_per_uid, why);
         }},
        {"status_root_clients", "N",
         "connections of the status socket kept for root, apart from the others' "
         "(default 8)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // The lower bound of 1 means that no setting can take away root's last place.
             return parse_count(v, 1, 4096, &s.status_root_clients, why);
         }},
        {"status_request_rate", "N",
         "status requests one user may make a second, as many at once; the next ones "
         "wait their turn (default 10)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return parse_count(v, 1, 1000000, &s.status_request_rate, why);
         }},
        {"status_read_timeout", "MS",
         "a status client (a follower too) that leaves its replies unread for this long "
         "is disconnected; 0: never (default 60000)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // As with idle_timeout, 0 means never and the upper bound is one day.
             return parse_count(v, 0, 24u * 3600 * 1000, &s.status_read_timeout_ms, why);
         }},
        {"max_registrations_per_process", "N",
         "bundles one process may register; more are refused (default 4096)",
         [](server_settings &s, const std::string &v, std::string *why) {
             return parse_count(v, 1, 1u << 20, &s.max_registrations_per_process, why);
         }},
        {"verbose", nullptr, "log debug lines too (every packet)",
         [](server_settings &s, const std::string &v, std::string *why) {
             // The field is an int, so the word goes through a local bool. A value such as "off"
             // sets it back to 0 and so undoes an earlier "on".
             bool on = false;
             if (!parse_bool(v, &on)) return *why = "needs true or false", false;
             s.verbosity = on ? 1 : 0;
             return true;
         }},
        content_limit("content_max_depth"),
        content_limit("content_max_entries"),
        content_limit("content_max_bytes"),
        content_limit("content_max_stored_bytes"),
    };
    // The four content rows at the end take their parsing and their bounds from set_content_limit,
    // so a change to those limits is not made in this table.
    return table;
}

}  // namespace ab_server
