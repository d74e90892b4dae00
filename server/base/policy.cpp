/*
 * Turns rule texts into subject and pattern lists, one list for each action, and decides requests
 * against them. Users and groups are looked up while a rule is added, so a decision only compares
 * numbers and matches names. Rules can only grant: the first one that fits both the subject and
 * the name allows the request, so their order does not change the answer. The defaults belong
 * after the last rule is added, because they fill only lists that are still empty.
 */
#include "base/policy.h"

#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "base/log.h"

namespace ab_server {

namespace {

bool parse_id(const std::string &text, unsigned *out) {
    // strtoul would also take leading blanks and a sign, and would turn "-1" into a huge number,
    // so only digits get through.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long value = strtoul(text.c_str(), nullptr, 10);
    // The largest id taken is 4294967294; the next value is (uid_t)-1, which system calls use for
    // "no id".
    if (errno != 0 || value > 0xFFFFFFFEul) return false;
    *out = static_cast<unsigned>(value);
    return true;
}

bool parse_subject(const std::string &text, policy_rule *rule, std::string *why) {
    using kind = policy_rule::subject_kind;
    if (text == "*") {
        rule->kind = kind::everyone;
        return true;
    }
    size_t colon = text.find(':');
    // Without a colon the type stays empty, so a text such as "bob" falls through to the last
    // message.
    std::string type = text.substr(0, colon == std::string::npos ? 0 : colon);
    std::string who = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    if (type == "user") {
        rule->kind = kind::user;
        // Digits are taken as an id before any lookup: "user:1000" means uid 1000 even if an
        // account has that name, and the uid needs no account.
        if (parse_id(who, &rule->id)) return true;
        const passwd *pw = who.empty() ? nullptr : getpwnam(who.c_str());
        if (pw != nullptr) return rule->id = pw->pw_uid, true;
        return *why = "no such user \"" + who + "\"", false;
    }
    if (type == "group") {
        rule->kind = kind::group;
        if (parse_id(who, &rule->id)) return true;
        const group *gr = who.empty() ? nullptr : getgrnam(who.c_str());
        if (gr != nullptr) return rule->id = gr->gr_gid, true;
        return *why = "no such group \"" + who + "\"", false;
    }
    return *why = "a rule starts with *, user:NAME or group:NAME", false;
}

// The rules of the action, const or not as the policy.
template <typename policy_type>
auto &rules_of(policy_type &policy, policy_action action) {
    switch (action) {
        case policy_action::register_bundle: return policy.register_rules;
        case policy_action::check: return policy.check_rules;
        case policy_action::activate: break;
    }
    return policy.activate_rules;
}

bool subject_matches(const policy_rule &rule, const peer_credentials &peer) {
    switch (rule.kind) {
        case policy_rule::subject_kind::everyone: return true;
        case policy_rule::subject_kind::user: return peer.uid == rule.id;
        case policy_rule::subject_kind::group:
            // The primary group is compared separately, since the supplementary list need not
            // contain it.
            return peer.gid == rule.id ||
                   std::find(peer.groups.begin(), peer.groups.end(), rule.id) != peer.groups.end();
    }
    return false;
}

// With no flags, "*" in a pattern also matches "/" and a leading dot. A rule without patterns
// would match nothing.
bool pattern_matches(const policy_rule &rule, const std::string &name) {
    for (const std::string &pattern : rule.patterns)
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
    return false;
}

const char *action_name(policy_action action) {
    switch (action) {
        case policy_action::register_bundle: return "register";
        case policy_action::check: return "check";
        case policy_action::activate: return "activate";
    }
    return "?";
}

}  // namespace

bool policy_add_rule(access_policy &policy, policy_action action, const std::string &text,
                     std::string *why) {
    std::istringstream words(text);
    std::string subject;
    if (!(words >> subject)) return *why = "needs a subject (*, user:NAME or group:NAME)", false;
    policy_rule rule;
    if (!parse_subject(subject, &rule, why)) return false;
    for (std::string pattern; words >> pattern;) rule.patterns.push_back(pattern);
    if (action == policy_action::check && !rule.patterns.empty())
        return *why = "a check names no bundle: give only the subject", false;
    // Check rules get the "*" too: policy_allows matches the name for every action, and "*"
    // accepts any name, even an empty one.
    if (rule.patterns.empty()) rule.patterns.push_back("*");
    rules_of(policy, action).push_back(rule);
    return true;
}

void policy_apply_defaults(access_policy &policy, gid_t socket_group) {
    policy_rule members;
    members.kind = policy_rule::subject_kind::group;
    members.id = socket_group;
    members.patterns = {"*"};
    // Each list is judged by itself, so a given register rule leaves the default for checks in
    // place. The activate list is left alone, because being empty has its own meaning in
    // policy_allows.
    if (policy.register_rules.empty()) policy.register_rules.push_back(members);
    if (policy.check_rules.empty()) policy.check_rules.push_back(members);
}

bool policy_allows(const access_policy &policy, const peer_credentials &peer, policy_action action,
                   const std::string &name) {
    if (peer.uid == 0) return true;
    const std::vector<policy_rule> &rules = rules_of(policy, action);
    // An empty list opens activation to everyone, whereas an empty register or check list denies
    // everyone but uid 0.
    if (action == policy_action::activate && rules.empty()) return true;
    for (const policy_rule &rule : rules)
        if (subject_matches(rule, peer) && pattern_matches(rule, name)) return true;
    return false;
}

void log_denied(const peer_credentials &peer, int pid, policy_action action,
                const std::string &name) {
    if (action == policy_action::check)
        log_msg(LOG_WARNING, "pid %d (uid %u) may not ask for checks; dropped", pid,
                static_cast<unsigned>(peer.uid));
    else
        log_msg(LOG_WARNING, "pid %d (uid %u) may not %s bundle %s; dropped", pid,
                static_cast<unsigned>(peer.uid), action_name(action), log_quote(name).c_str());
}

}  // namespace ab_server
