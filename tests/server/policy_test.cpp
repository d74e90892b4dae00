// The access rules: who may register, check and activate, by uid, groups
// and bundle name.
#include "base/policy.h"

#include <gtest/gtest.h>

#include "base/settings.h"

#include <string>
#include <vector>

namespace ab_server {
namespace {

struct request_case {
    const char *what;
    peer_credentials peer;
    policy_action action;
    std::string bundle;
    bool allowed;
};

void expect_decisions(const access_policy &policy, const std::vector<request_case> &cases) {
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(policy_allows(policy, c.peer, c.action, c.bundle), c.allowed);
    }
}

constexpr auto reg = policy_action::register_bundle;
constexpr auto check = policy_action::check;
constexpr auto activate = policy_action::activate;

TEST(Policy, rules_decide_by_user_group_and_bundle_name) {
    access_policy policy;
    std::string why;
    ASSERT_TRUE(policy_add_rule(policy, reg, "user:1000 video-* thumbnails", &why)) << why;
    ASSERT_TRUE(policy_add_rule(policy, check, "group:50", &why)) << why;
    ASSERT_TRUE(policy_add_rule(policy, activate, "group:60 fonts", &why)) << why;
    ASSERT_TRUE(policy_add_rule(policy, activate, "user:root", &why)) << why;
    policy_apply_defaults(policy, 40);  // rules given: no defaults for them
    const peer_credentials user{1000, 1000, {}};
    const peer_credentials socket_member{1001, 40, {}};
    expect_decisions(
        policy,
        {
            {"a name of the pattern", user, reg, "video-intro", true},
            {"a name given plainly", user, reg, "thumbnails", true},
            {"the pattern wants the dash", user, reg, "video", false},
            {"another name", user, reg, "fonts", false},
            {"another user", {1001, 1001, {}}, reg, "video-intro", false},
            {"the socket's group once rules are given", socket_member, reg, "video-intro", false},
            {"the group as primary group", {1001, 50, {}}, check, "", true},
            {"the group as supplementary group", {1001, 1001, {7, 50}}, check, "", true},
            {"outside the checking group", user, check, "", false},
            {"the activating group", {1001, 1001, {60}}, activate, "fonts", true},
            {"the activating group, another bundle", {1001, 1001, {60}}, activate, "fonts2", false},
            {"outside the activating group", user, activate, "fonts", false},
            {"root registers anything", {0, 0, {}}, reg, "anything", true},
            {"root checks", {0, 0, {}}, check, "", true},
        });
}

TEST(Policy, defaults_let_the_socket_group_register_and_check_and_every_offered_process_activate) {
    access_policy policy;
    policy_apply_defaults(policy, 40);
    const peer_credentials stranger{1000, 1000, {}};
    expect_decisions(policy,
                     {
                         {"primary group", {1000, 40, {}}, reg, "anything", true},
                         {"supplementary group", {1000, 1000, {40}}, reg, "anything", true},
                         {"member checks", {1000, 1000, {40}}, check, "", true},
                         {"stranger registers", stranger, reg, "anything", false},
                         {"stranger checks", stranger, check, "", false},
                         {"activation is left to the offer", stranger, activate, "anything", true},
                     });
}

TEST(Policy, a_rule_for_everyone_lets_every_peer_through) {
    access_policy policy;
    std::string why;
    ASSERT_TRUE(policy_add_rule(policy, reg, "* demo", &why)) << why;
    ASSERT_TRUE(policy_add_rule(policy, check, "*", &why)) << why;
    const peer_credentials stranger{1000, 1000, {}};
    expect_decisions(policy, {
                                 {"the named bundle", stranger, reg, "demo", true},
                                 {"another bundle", stranger, reg, "demo2", false},
                                 {"checks", stranger, check, "", true},
                             });
}

TEST(Policy, rules_from_the_file_and_the_command_line_add_up_and_name_the_socket_group) {
    // A settings file is read only when named: /dev/null names an empty one.
    std::vector<std::string> args = {
        "asset_bundle_api_server", "--config", "/dev/null", "--source", "/srv",
        "--socket-group", "4242", "--allow-activate", "user:7 a*", "--allow-activate", "group:8",
    };
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    server_settings s;
    std::string error;
    ASSERT_EQ(parse_settings(static_cast<int>(argv.size()), argv.data(), &s, &error), 0) << error;
    EXPECT_EQ(s.socket_mode, 0660u);
    EXPECT_EQ(s.socket_group, 4242u);
    EXPECT_EQ(s.policy.activate_rules.size(), 2u);
    expect_decisions(s.policy,
                     {
                         {"the socket's group registers", {1000, 1000, {4242}}, reg, "x", true},
                         {"the socket's group checks", {1000, 4242, {}}, check, "", true},
                         {"the first activation rule", {7, 7, {}}, activate, "ab", true},
                         {"the second activation rule", {9, 8, {}}, activate, "zz", true},
                         {"neither", {9, 9, {}}, activate, "ab", false},
                     });
}

}  // namespace
}  // namespace ab_server
