// The access rules: which processes, by the credentials of their
// connection (uid, gid and supplementary groups), may register for which
// bundles, may ask for checks and may activate which bundles. The rules are
// read with the settings; deciding makes no system call.
#ifndef ASSET_BUNDLE_SERVER_POLICY_H
#define ASSET_BUNDLE_SERVER_POLICY_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ab_server {

enum class policy_action { register_bundle, check, activate };

// Who is at the other end of a connection.
struct peer_credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// One rule: the subject (everyone, a user or a group) may do the action for
// the bundles whose names match one of the patterns (fnmatch; a check names
// no bundle and has none).
struct policy_rule {
    enum class subject_kind { everyone, user, group } kind = subject_kind::everyone;
    unsigned id = 0;  // the uid or gid
    std::vector<std::string> patterns;
};

struct access_policy {
    std::vector<policy_rule> register_rules;
    std::vector<policy_rule> check_rules;
    // Empty: every process that was offered a version may activate it.
    std::vector<policy_rule> activate_rules;
};

// Reads "SUBJECT [PATTERN...]" (SUBJECT: "*", "user:NAME|UID" or
// "group:NAME|GID"; no patterns means every bundle; a check rule takes
// none) and adds it to the rules of `action`. False with *why set when the
// text is not such a rule or names an unknown user or group.
bool policy_add_rule(access_policy &policy, policy_action action, const std::string &text,
                     std::string *why);

// Where the settings give no rule for registering or checking, members of
// the socket's group may register for every bundle and ask for checks.
void policy_apply_defaults(access_policy &policy, gid_t socket_group);

// Whether the peer may do `action` (for bundle `name`, not used for a
// check). The superuser always may.
bool policy_allows(const access_policy &policy, const peer_credentials &peer, policy_action action,
                   const std::string &name);

// The log line for a request the policy denied. Like every line a client
// causes, it counts against the log budget of its connection (log.h).
void log_denied(const peer_credentials &peer, int pid, policy_action action,
                const std::string &name);

}  // namespace ab_server

#endif
