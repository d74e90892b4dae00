// check, watch and status as a user whom the socket files keep out: each
// says permission denied and which group (or owner) may connect, and exits
// 7 at once instead of waiting for a server that is there. The tool runs as
// uid 65534 from a copy (test_support::program_copy), since the build tree
// may lie under a private folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "other_user.h"
#include "private_var.h"
#include "seqpacket_peer.h"
#include "tool_process.h"

namespace tool_test {
namespace {

constexpr uid_t nobody = 65534;
// Longer than the 5 s timeout of the control case but shorter than the 30 s of the "check" case,
// so a tool that sat out its timeout there would be killed and fail the test.
constexpr int bound_ms = 10000;

struct denied_case {
    const char *name;
    std::vector<std::string> args;
    mode_t socket_mode;   // of both socket files, root:root
    mode_t runtime_mode;  // of their directory, root:root
    int exit_code;
    // Null in the control case, which ends the test before stderr is looked at.
    const char *message;  // after "asset-bundle: COMMAND: ", {run} for the runtime directory
    const char *out;      // stdout
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of denied_case.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const denied_case &c, std::ostream *os) { *os << c.name; }

class ToolDenied : public testing::TestWithParam<denied_case> {
protected:
    void SetUp() override {
        if (!test_support::can_switch_users(nobody))
            GTEST_SKIP() << "cannot run the tool as uid 65534 here (not root)";
        tool_ = std::make_unique<test_support::program_copy>(ASSET_BUNDLE_TOOL_PATH);
        ASSERT_TRUE(tool_->ok()) << tool_->why();
        dir_ = test_support::make_temp_dir("asset-bundle-denied");
        // Opens the directory to other users. The refusal must come from the modes that the case
        // sets further down, not from a private temporary directory above them.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        runtime_ = dir_ + "/run";
        ASSERT_EQ(mkdir(runtime_.c_str(), 0755), 0);
    }
    void TearDown() override {
        // Closes the sockets before their files are removed.
        listeners_.clear();
        // gtest runs TearDown() after a skipped or failed SetUp() too, and then there may be no
        // directory yet.
        if (!dir_.empty()) test_support::remove_tree(dir_);
    }

    std::unique_ptr<test_support::program_copy> tool_;
    std::string dir_, runtime_;
    std::vector<std::unique_ptr<test_support::seqpacket_peer>> listeners_;
};

TEST_P(ToolDenied, says_which_group_may_connect_and_exits_at_once) {
    const denied_case &dc = GetParam();
    // Both servers really listen, so a failure to connect can only be due to the permissions.
    for (const char *name : {"asset_bundle_api_server", "asset_bundle_status.sock"}) {
        std::string path = runtime_ + "/" + name;
        listeners_.push_back(std::make_unique<test_support::seqpacket_peer>(path));
        ASSERT_TRUE(listeners_.back()->listen());
        // The socket file exists only once listen() has made it, so owner and mode are set
        // afterwards. An explicit chmod() also keeps the umask out of the result.
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), dc.socket_mode), 0);
    }
    // Done after the sockets are in place, so that the directory's mode affects only the tool.
    ASSERT_EQ(chmod(runtime_.c_str(), dc.runtime_mode), 0);
    test_support::child_options as_nobody;
    as_nobody.uid = nobody;
    as_nobody.env = tool_->env();
    as_nobody.env.push_back({"ASSET_BUNDLE_RUNTIME_DIR", runtime_});
    child c = start_program(tool_->path(), dc.args, as_nobody);
    finished f = wait_tool(c, bound_ms);
    EXPECT_EQ(f.exit_code, dc.exit_code) << f.err;
    EXPECT_EQ(f.out, dc.out);
    // The control case has exit code and stdout checked and nothing more.
    if (dc.message == nullptr) return;
    std::string expected = "asset-bundle: " + dc.args[0] + ": " + dc.message + "\n";
    // Puts the real directory in place of each {run}, one per round, until none is left; the
    // message of directory_on_the_way has two. 5 is the length of "{run}".
    for (size_t at; (at = expected.find("{run}")) != std::string::npos;)
        expected.replace(at, 5, runtime_);
    EXPECT_NE(f.err.find(expected), std::string::npos) << "expected: " << expected
                                                       << "\nstderr: " << f.err;
    // The message may be right and the tool may still have waited first; this line rules that out.
    EXPECT_EQ(f.err.find("waiting for the server"), std::string::npos) << f.err;
}

const char api_denied[] =
    "permission denied on '{run}/asset_bundle_api_server': members of group 'root' may connect";
const char status_denied[] =
    "permission denied on '{run}/asset_bundle_status.sock': members of group 'root' may connect";

// On Linux, connecting needs write permission on the socket file and search permission on the
// directories above it. Mode 0660 leaves out other users, so the message names the group; 0600
// leaves out the group as well, so it names the owner. With 0750 on the directory the open socket
// behind it cannot be reached, and the message names the directory instead.
std::vector<denied_case> denied_cases() {
    return {
        // The control: a socket everyone may use answers the same copy.
        denied_case{"open_socket_delivers", {"check", "--timeout", "5"}, 0666, 0755, 0, nullptr,
                    "check-and-download request delivered\n"},
        denied_case{"check", {"check", "--timeout", "30"}, 0660, 0755, 7, api_denied, ""},
        denied_case{"check_json", {"check", "--json"}, 0660, 0755, 7, api_denied,
                    "{\"delivered\":false}\n"},
        denied_case{"watch", {"watch", "maps", "3"}, 0660, 0755, 7, api_denied, ""},
        denied_case{"status", {"status"}, 0660, 0755, 7, status_denied, ""},
        denied_case{"status_follow", {"status", "--follow"}, 0660, 0755, 7, status_denied, ""},
        denied_case{"owner_only", {"check"}, 0600, 0755, 7,
                    "permission denied on '{run}/asset_bundle_api_server': only its owner, "
                    "user 'root', may connect",
                    ""},
        denied_case{"directory_on_the_way", {"watch", "maps", "3"}, 0666, 0750, 7,
                    "permission denied on '{run}', on the way to "
                    "'{run}/asset_bundle_api_server': members of group 'root' may pass",
                    ""}};
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolDenied, testing::ValuesIn(denied_cases()),
    [](const testing::TestParamInfo<denied_case> &info) { return info.param.name; });

}  // namespace
}  // namespace tool_test
