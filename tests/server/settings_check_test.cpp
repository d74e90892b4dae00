// What --check-config (and a reload) checks beyond reading the settings:
// the folders, keys and certificate files they name, each fault told at
// the line or option that named it.
#include "base/settings_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "private_var.h"
#include "signatures.h"
#include "test_certificates.h"

namespace {

using ab_server::server_settings;

struct check_case {
    const char *name;
    std::string file;               // the settings file; {d}: the test's directory
    std::vector<std::string> args;  // besides --config
    // One per fault, in order: the fault begins with the first part (after
    // {f}, the file, and {d}) and holds the second.
    std::vector<std::pair<std::string, std::string>> faults;
};

class SettingsCheck : public testing::TestWithParam<check_case> {
protected:
    static void SetUpTestSuite() {
        dir_ = test_support::make_temp_dir("ab-settings-check");
        test_support::write_file(dir_ + "/src/.keep", "");
        test_support::write_file(dir_ + "/plain.txt", "not a certificate\n");
        std::string private_pem, public_pem;
        ASSERT_TRUE(ab_repository::generate_key_pair(&private_pem, &public_pem));
        test_support::write_file(dir_ + "/keys/root.pub", public_pem);
        test_support::write_file(dir_ + "/open-keys/root.pub", public_pem);
        ASSERT_EQ(chmod((dir_ + "/open-keys").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((dir_ + "/no-keys").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ + "/state").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ + "/open-state").c_str(), 0777), 0);
        ASSERT_EQ(chmod((dir_ + "/open-state").c_str(), 0777), 0);
    }
    static void TearDownTestSuite() { test_support::remove_tree(dir_); }

    // Two authorities with a server certificate each (a-ca.crt,
    // a-server.crt, a-server.key, and b-...), made for the cases that use them.
    static void make_certificates() {
        origin_test::test_certificates made;
        std::string why;
        for (const char *name : {"a", "b"})
            ASSERT_TRUE(origin_test::make_test_certificates(dir_, name, &made, &why)) << why;
    }

    static std::string expand(std::string text, const std::string &file) {
        for (auto [mark, value] : {std::pair<std::string, std::string>{"{f}", file}, {"{d}", dir_}})
            for (size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), value);
        return text;
    }

    static std::string dir_;
};

std::string SettingsCheck::dir_;

void PrintTo(const check_case &c, std::ostream *os) { *os << c.name; }

TEST_P(SettingsCheck, names_each_fault_where_it_was_set) {
    const check_case &cc = GetParam();
    std::string text = cc.file;
    if (text.find("{d}/a-") != std::string::npos) {
        ASSERT_NO_FATAL_FAILURE(make_certificates());
    }
    std::string file = dir_ + "/" + cc.name + ".conf";
    test_support::write_file(file, expand(text, file));
    std::vector<std::string> args = {"asset_bundle_api_server", "--config", file};
    for (const std::string &arg : cc.args) args.push_back(expand(arg, file));
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    server_settings settings;
    std::string error;
    ASSERT_EQ(ab_server::parse_settings(int(args.size()), argv.data(), &settings, &error), 0)
        << error;
    std::vector<std::string> faults = ab_server::check_settings(settings);
    ASSERT_EQ(faults.size(), cc.faults.size()) << testing::PrintToString(faults);
    for (size_t i = 0; i < faults.size(); ++i) {
        std::string start = expand(cc.faults[i].first, file);
        EXPECT_EQ(faults[i].rfind(start, 0), 0u) << faults[i] << "\nexpected to begin with "
                                                 << start;
        EXPECT_NE(faults[i].find(expand(cc.faults[i].second, file)), std::string::npos)
            << faults[i];
    }
}

// Lines 1 and 2 of the HTTPS cases; line 3 names the keys.
const std::string https_source = "source = https://origin.example/repo\nstate_dir = {d}/state\n";
const std::string with_keys = https_source + "trusted_keys = {d}/keys\n";

std::vector<check_case> check_cases() {
    return {
        check_case{"folder_source", "source = {d}/src\nstate_dir = {d}/state\n", {}, {}},
        check_case{"state_made_at_start", "source = {d}/src\nstate_dir = {d}/new/state\n", {}, {}},
        check_case{"https_source",
                   with_keys + "ca_file = {d}/a-ca.crt\nclient_cert = {d}/a-server.crt\n"
                               "client_key = {d}/a-server.key\n",
                   {},
                   {}},
        check_case{"missing_folder",
                   "state_dir = {d}/state\nsource = {d}/nothing\n",
                   {},
                   {{"{f}:2: source: the folder {d}/nothing cannot be read: ",
                     "No such file or directory"}}},
        check_case{"folder_is_a_file",
                   "source = {d}/plain.txt\nstate_dir = {d}/state\n",
                   {},
                   {{"{f}:1: source: ", "not a directory"}}},
        check_case{"option_wins_and_is_named",
                   "source = {d}/src\nstate_dir = {d}/state\n",
                   {"--source", "{d}/nothing"},
                   {{"--source: the folder {d}/nothing", "No such file"}}},
        check_case{"state_others_may_write",
                   "source = {d}/src\nstate_dir = {d}/open-state\n",
                   {},
                   {{"{f}:2: state_dir: {d}/open-state cannot be used: ", "write"}}},
        check_case{"no_keys",
                   https_source + "trusted_keys = {d}/no-keys\n",
                   {},
                   {{"{f}:3: trusted_keys: ", "holds no *.pub key file"}}},
        check_case{"keys_others_may_write",
                   https_source + "trusted_keys = {d}/open-keys\n",
                   {},
                   {{"{f}:3: trusted_keys: ", "a group or other users may write it"}}},
        check_case{"keys_missing_by_option",
                   with_keys,
                   {"--trusted-keys", "{d}/gone"},
                   {{"--trusted-keys: key directory {d}/gone", "No such file"}}},
        check_case{"ca_not_pem",
                   with_keys + "ca_file = {d}/plain.txt\n",
                   {},
                   {{"{f}:4: ca_file: ", "holds no PEM certificate"}}},
        check_case{"ca_missing",
                   with_keys + "ca_file = {d}/gone.crt\n",
                   {},
                   {{"{f}:4: ca_file: cannot read {d}/gone.crt", ""}}},
        check_case{"certificate_without_key",
                   with_keys + "client_cert = {d}/a-server.crt\n",
                   {},
                   {{"{f}:4: client_cert: ", "needs its key"}}},
        check_case{"key_of_another_certificate",
                   with_keys + "client_cert = {d}/a-server.crt\nclient_key = {d}/b-server.key\n",
                   {},
                   {{"{f}:5: client_key: ", "is not the private key of the certificate"}}},
        check_case{"key_not_pem",
                   with_keys + "client_cert = {d}/plain.txt\nclient_key = {d}/plain.txt\n",
                   {},
                   {{"{f}:4: client_cert: ", "holds no PEM certificate"},
                    {"{f}:5: client_key: ", "holds no PEM private key"}}},
        // Every fault of one file, in the order checked.
        check_case{"several",
                   "source = https://origin.example/repo\nstate_dir = {d}/open-state\n"
                   "trusted_keys = {d}/no-keys\nca_file = {d}/plain.txt\n",
                   {},
                   {{"{f}:3: trusted_keys: ", ""},
                    {"{f}:4: ca_file: ", ""},
                    {"{f}:2: state_dir: ", ""}}}};
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsCheck, testing::ValuesIn(check_cases()),
    [](const testing::TestParamInfo<check_case> &info) { return info.param.name; });

}  // namespace
