// The directory-relative file operations of the server (base/fs.h), which
// runs as root: a symbolic link planted at the name an operation works on
// is never followed, so what it points to is neither written, nor given
// another mode, nor linked, nor used as a directory.
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "test_files.h"

namespace {

using namespace ab_server;

struct link_case {
    const char *name;
    // The operation on the link "planted" in the directory `dir`; true when
    // it succeeded.
    std::function<bool(int dir)> operation;
};

TEST(ServerFs, an_operation_on_a_planted_link_never_reaches_its_target) {
    const std::vector<link_case> cases = {
        {"create",
         [](int dir) {
             unique_fd fd(fs_create_at(dir, "planted", O_WRONLY | O_TRUNC, 0600));
             return fd.valid() && fs_write_all(fd.get(), "x", 1) == 0;
         }},
        {"chmod", [](int dir) { return fs_chmod_at(dir, "planted", 0777) == 0; }},
        {"open for reading",
         [](int dir) { return unique_fd(fs_open_read_at(dir, "planted")).valid(); }},
        {"private directory",
         [](int dir) {
             std::string why;
             return unique_fd(fs_open_private_dir_at(dir, "planted_dir", &why)).valid();
         }},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::scratch_dir scratch;
        test_support::write_file(scratch / "target", "kept");
        ASSERT_EQ(chmod((scratch / "target").c_str(), 0600), 0);
        ASSERT_EQ(mkdir((scratch / "target_dir").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((scratch / "dir").c_str(), 0700), 0);
        ASSERT_EQ(symlink((scratch / "target").c_str(), (scratch / "dir/planted").c_str()), 0);
        ASSERT_EQ(symlink((scratch / "target_dir").c_str(), (scratch / "dir/planted_dir").c_str()),
                  0);
        unique_fd dir(fs_open_dir_at(AT_FDCWD, scratch / "dir"));
        ASSERT_TRUE(dir.valid());
        EXPECT_FALSE(c.operation(dir.get()));
        struct stat st {};
        ASSERT_EQ(stat((scratch / "target").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(test_support::read_text(scratch / "target"), "kept");
        ASSERT_EQ(stat((scratch / "target_dir").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

// A hard link, a rename and an unlink of a planted link work on the link
// itself, never on what it points to.
TEST(ServerFs, links_renames_and_removals_take_a_planted_link_as_it_is) {
    test_support::scratch_dir scratch;
    test_support::write_file(scratch / "target", "kept");
    ASSERT_EQ(mkdir((scratch / "dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink((scratch / "target").c_str(), (scratch / "dir/planted").c_str()), 0);
    unique_fd dir(fs_open_dir_at(AT_FDCWD, scratch / "dir"));
    ASSERT_TRUE(dir.valid());
    ASSERT_EQ(fs_link_at(dir.get(), "planted", dir.get(), "hard"), 0);
    EXPECT_EQ(fs_read_link_at(dir.get(), "hard"), scratch / "target");
    ASSERT_EQ(fs_rename_at(dir.get(), "hard", dir.get(), "moved"), 0);
    EXPECT_EQ(fs_read_link_at(dir.get(), "moved"), scratch / "target");
    EXPECT_EQ(fs_unlink_at(dir.get(), "moved"), 0);
    EXPECT_EQ(fs_unlink_at(dir.get(), "planted"), 0);
    EXPECT_EQ(test_support::read_text(scratch / "target"), "kept");
    EXPECT_EQ(fs_list_dir_fd(dir.get()), std::vector<std::string>{});
}

}  // namespace
