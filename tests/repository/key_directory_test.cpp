/*
 * Checks how load_key_directory turns the *.pub files of a directory into a sorted list of trusted
 * keys, and that it gives up on the whole directory when one key file, or a permission around it,
 * does not meet its rules. The fixture supplies a scratch directory and a write helper, and the
 * refusal rows each run in a fresh directory.
 */
#include "key_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "scratch_dir.h"
#include "signing_keys.h"

namespace ar = ab_repository;

namespace {

struct KeyDirectoryTest : ::testing::Test {
    test_support::scratch_dir scratch;
    // Initialised from scratch, which must therefore be declared first. write reads this member at
    // call time, so a test can point it at another directory.
    std::string dir = scratch.path();
    void write(const std::string &name, const std::string &text) {
        test_support::write_file(dir + "/" + name, text);
    }
};

}  // namespace

TEST_F(KeyDirectoryTest, every_pub_file_is_a_trusted_key_and_other_names_are_ignored) {
    repository_test::test_key a = repository_test::make_key(), b = repository_test::make_key();
    write("a.pub", a.public_pem);
    write("b.pub", b.public_pem);
    write("README", "not a key");
    write("a.key", a.private_pem);
    std::vector<std::string> keys;
    std::string why;
    ASSERT_TRUE(ar::load_key_directory(dir, &keys, &why)) << why;
    std::vector<std::string> expected = {a.hex, b.hex};
    // Keys come back ordered by their hex form, which need not be the order of a.pub and b.pub.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
}

TEST_F(KeyDirectoryTest, unusable_key_files_stop_the_load_and_are_named) {
    repository_test::test_key a = repository_test::make_key();
    struct row {
        const char *name;
        std::function<void()> make;
        const char *refusal;
    };
    std::vector<row> rows = {
        {"no key at all", [] {}, "holds no *.pub"},
        {"garbage", [&] { write("bad.pub", "garbage"); }, "bad.pub: not a PEM public key"},
        {"a private key", [&] { write("bad.pub", a.private_pem); }, "bad.pub"},
        // Even to a good key: the directory's own files are the trusted ones.
        {"a link",
         [&] {
             write("elsewhere", a.public_pem);
             ASSERT_EQ(symlink("elsewhere", (dir + "/bad.pub").c_str()), 0);
         },
         "bad.pub"},
        {"a directory", [&] { ASSERT_EQ(mkdir((dir + "/bad.pub").c_str(), 0755), 0); }, "bad.pub"},
        {"too large", [&] { write("bad.pub", a.public_pem + std::string(9000, '\n')); }, "bad.pub"},
        // Whoever may write there could add a publisher of their own.
        {"a key others may write",
         [&] {
             write("good.pub", a.public_pem);
             // Set with chmod, as the umask could clear bits of a mode given at creation. In 0646
             // the group may only read, but others may write.
             ASSERT_EQ(chmod((dir + "/good.pub").c_str(), 0646), 0);
         },
         "good.pub: a group or other users may write it"},
        {"a directory its group may write",
         [&] {
             write("good.pub", a.public_pem);
             ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
         },
         "a group or other users may write it"},
    };
    // Giving a file to another user takes root, so for other users this row is left out.
    if (geteuid() == 0)
        rows.push_back({"a key of another user",
                        [&] {
                            write("good.pub", a.public_pem);
                            ASSERT_EQ(chown((dir + "/good.pub").c_str(), 4242, 4242), 0);
                        },
                        "good.pub: belongs to uid 4242"});
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        test_support::scratch_dir fresh;
        // The rows' functions capture the fixture, so dir has to change before make runs. fresh
        // lives until the end of the pass, after the load.
        dir = fresh.path();
        r.make();
        std::vector<std::string> keys;
        std::string why;
        EXPECT_FALSE(ar::load_key_directory(dir, &keys, &why));
        EXPECT_NE(why.find(r.refusal), std::string::npos) << why;
    }
    // A directory that does not exist is a failure too, not an empty set of keys.
    std::vector<std::string> keys;
    std::string why;
    EXPECT_FALSE(ar::load_key_directory(scratch / "none", &keys, &why));
}
