// Which changed settings a reload refuses: those that only a restart
// applies, each named where the new settings set it.
#include "base/settings_reload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ab_server::server_settings;

server_settings parsed(std::vector<std::string> args) {
    args.insert(args.begin(), {"asset_bundle_api_server", "--config", "/dev/null", "--source",
                               "/srv/content", "--socket-group", "0"});
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(&arg[0]);
    server_settings out;
    std::string error;
    EXPECT_EQ(ab_server::parse_settings(static_cast<int>(argv.size()), argv.data(), &out, &error),
              0)
        << error;
    return out;
}

TEST(SettingsReload, names_each_restart_only_setting_that_changed_and_nothing_else) {
    struct change_case {
        std::vector<std::string> args;
        std::vector<std::string> named;
    };
    const std::vector<change_case> cases = {
        {{}, {}},
        {{"--idle-timeout", "5", "--allow-register", "user:0 demo", "--ca-file", "/x/ca.pem",
          "--trusted-keys", "/x/keys", "--content-max-bytes", "10", "--verbose"},
         {}},
        {{"--source", "/srv/other"}, {"--source"}},
        {{"--source", "https://origin.example/repo"}, {"--source"}},
        {{"--state-dir", "/var/lib/other"}, {"--state-dir"}},
        {{"--internal-storage"}, {"--internal-storage"}},
        {{"--socket-mode", "0600", "--socket-group", "1"}, {"--socket-mode", "--socket-group"}},
    };
    const server_settings running = parsed({});
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("nothing") : c.args[0]);
        EXPECT_EQ(ab_server::restart_only_changes(running, parsed(c.args)), c.named);
    }
}

}  // namespace
