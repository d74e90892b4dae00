// Source trees written by someone who wants root to copy what they should
// not reach: links out of the version, special files, set-id bits, sparse
// and oversized trees, manifests that block or never end. Each is either
// staged by the content rules or refused with a log line, never followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "link_chains.h"
#include "sources/local_source.h"
#include "private_var.h"
#include "storage/staging.h"
#include "test_files.h"

namespace {

using ab_server::content_limits;

const char bundle[] = "demo";
const char version[] = "2.0";

std::string manifest_text(const std::string &content_version) {
    return "content_version: " + content_version + "\ntype_version: 1\ntype_id: t\n";
}

void make_link(const std::string &target, const std::string &path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

void make_dir(const std::string &path, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A file of `size` bytes with one byte of data at its start and its end.
void make_sparse(const std::string &path, off_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "a", 1, 0), 1);
    ASSERT_EQ(pwrite(fd, "z", 1, size - 1), 1);
    close(fd);
}

class HostileSource : public testing::Test {
protected:
    void SetUp() override {
        scratch_ = test_support::make_temp_dir("ab-hostile");
        version_dir_ = scratch_ + "/source/" + bundle + "/" + version;
        asset_dir_ = scratch_ + "/storage/" + bundle;
        test_support::write_file(version_dir_ + "/asset_bundle.mf", manifest_text(version));
        test_support::write_file(version_dir_ + "/data/payload.txt", "payload\n");
    }
    void TearDown() override { test_support::remove_tree(scratch_); }

    // Stages the version; the log lines it wrote go to *log.
    int stage(std::string *log, const content_limits &limits = content_limits{}) {
        test_support::stderr_capture capture;
        int r = ab_server::stage_version(asset_dir_, version, version_dir_, limits);
        *log = capture.text();
        return r;
    }

    std::string staged(const std::string &path) const {
        return asset_dir_ + "/versions/" + version + "/" + path;
    }

    // The asset directory holds nothing but an empty versions/.
    void expect_nothing_staged() const {
        EXPECT_EQ(test_support::list_tree(asset_dir_), std::vector<std::string>{"versions"});
        EXPECT_FALSE(test_support::exists(asset_dir_ + "/versions/" + version));
    }

    std::string scratch_, version_dir_, asset_dir_;
};

struct refused_tree {
    const char *name;
    std::function<void(const std::string &version_dir)> plant;
    const char *logged;  // in the refusal's log line
    content_limits limits = content_limits{};
};

content_limits with(std::function<void(content_limits &)> change) {
    content_limits limits;
    change(limits);
    return limits;
}

TEST_F(HostileSource, trees_that_break_a_rule_are_refused_and_leave_nothing) {
    const std::vector<refused_tree> cases = {
        {"absolute link to a host file",
         [](const std::string &v) { make_link("/etc/passwd", v + "/data/passwd"); },
         "leads out of the version"},
        {"relative link up and out",
         [](const std::string &v) { make_link("../../../../etc/shadow", v + "/data/shadow"); },
         "leads out of the version"},
        {"link to a host directory",
         [](const std::string &v) { make_link("/var/lib", v + "/lib"); },
         "leads out of the version"},
        {"link that only looks inside: b/../../.. through b -> .",
         [](const std::string &v) {
             make_dir(v + "/p");
             make_dir(v + "/p/q");
             make_link(".", v + "/p/q/b");
             make_link("b/../../..", v + "/p/q/a");
         },
         "\"p/q/a\" leads out of the version"},
        {"link to the version's own parent",
         [](const std::string &v) { make_link("..", v + "/up"); }, "leads out of the version"},
        {"dangling link", [](const std::string &v) { make_link("missing", v + "/gone"); },
         "leads nowhere"},
        {"loop of links",
         [](const std::string &v) {
             make_link("b", v + "/a");
             make_link("a", v + "/b");
         },
         "follows more than 40 links"},
        {"FIFO",
         [](const std::string &v) { ASSERT_EQ(mkfifo((v + "/data/fifo").c_str(), 0644), 0); },
         "\"data/fifo\" is a FIFO"},
        {"character device",
         [](const std::string &v) {
             ASSERT_EQ(mknod((v + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         },
         "\"null\" is a device"},
        {"socket",
         [](const std::string &v) {
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::string path = v + "/sock";
             ASSERT_LT(path.size(), sizeof addr.sun_path);
             memcpy(addr.sun_path, path.c_str(), path.size() + 1);
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
             close(fd);
         },
         "\"sock\" is a socket"},
        {"file name with a line feed that is a FIFO",
         [](const std::string &v) {
             ASSERT_EQ(mkfifo((v + "/x\nasset_bundle_api_server error: forged").c_str(), 0644), 0);
         },
         "\"x\\x0Aasset_bundle_api_server error: forged\" is a FIFO"},
        {"tree deeper than the limit",
         [](const std::string &v) {
             std::string dir = v;
             for (int i = 0; i < 5; ++i) make_dir(dir += "/d");
         },
         "deeper than 4 levels", with([](content_limits &l) { l.max_depth = 4; })},
        {"more entries than the limit",
         [](const std::string &v) {
             for (int i = 0; i < 20; ++i)
                 test_support::write_file(v + "/many/" + std::to_string(i), "x");
         },
         "more than 10 entries", with([](content_limits &l) { l.max_entries = 10; })},
        {"more bytes than the limit",
         [](const std::string &v) { test_support::write_file(v + "/big", std::string(4096, 'b')); },
         "more than 1000 bytes", with([](content_limits &l) { l.max_bytes = 1000; })},
        {"sparse file larger than the limit by its apparent size",
         [](const std::string &v) { make_sparse(v + "/sparse", 8ll << 30); },
         "more than 4294967296 bytes"},
        {"more data than the stored limit",
         [](const std::string &v) { test_support::write_file(v + "/big", std::string(4096, 'b')); },
         "more than 1000 bytes of data",
         with([](content_limits &l) { l.max_stored_bytes = 1000; })},
    };
    for (const refused_tree &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.plant(version_dir_);
        std::string log;
        EXPECT_EQ(stage(&log, c.limits), -1);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_TRUE(test_support::log_lines_are_whole(log)) << log;
        expect_nothing_staged();
    }
}

TEST_F(HostileSource, links_that_stay_inside_the_version_are_kept_as_links) {
    make_link("payload.txt", version_dir_ + "/data/alias");
    make_link("data", version_dir_ + "/data_dir");
    make_dir(version_dir_ + "/data/sub");
    make_link("../payload.txt", version_dir_ + "/data/sub/back");
    std::string log;
    ASSERT_EQ(stage(&log), 0) << log;
    EXPECT_EQ(test_support::link_target(staged("data/alias")), "payload.txt");
    EXPECT_EQ(test_support::link_target(staged("data_dir")), "data");
    EXPECT_EQ(test_support::read_text(staged("data_dir/alias")), "payload\n");
    EXPECT_EQ(test_support::read_text(staged("data/sub/back")), "payload\n");
}

// The kernel follows 40 links in one path resolution: a chain it resolves
// is staged and resolves in the copy, a longer one is refused.
TEST_F(HostileSource, links_are_followed_as_far_as_the_kernel_follows_them) {
    for (const test_support::link_chain &chain : test_support::link_chains("data/payload.txt")) {
        SCOPED_TRACE(chain.name);
        TearDown();
        SetUp();
        for (const auto &[path, target] : chain.links) make_link(target, version_dir_ + "/" + path);
        std::string log;
        if (chain.resolves) {
            ASSERT_EQ(stage(&log), 0) << log;
            EXPECT_EQ(test_support::read_text(staged(chain.start)), "payload\n");
            continue;
        }
        EXPECT_EQ(stage(&log), -1);
        EXPECT_NE(log.find("the link \"" + chain.start + "\" follows more than 40 links"),
                  std::string::npos)
            << log;
        expect_nothing_staged();
    }
}

TEST_F(HostileSource, modes_come_from_a_fixed_mask_and_the_copy_is_roots) {
    struct mode_case {
        const char *path;
        mode_t source;
        mode_t staged;
    };
    const std::vector<mode_case> files = {
        {"setuid", 04755, 0755}, {"setgid", 02755, 0755},    {"setuid_plain", 06644, 0644},
        {"private", 0600, 0644}, {"group_exec", 0610, 0755}, {"writable", 0666, 0644},
        {"sticky", 01644, 0644},
    };
    for (const mode_case &f : files) {
        std::string path = version_dir_ + "/bin/" + f.path;
        test_support::write_file(path, "#!/bin/sh\n");
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(path.c_str(), f.source), 0);
    }
    make_dir(version_dir_ + "/shared", 01777);
    make_dir(version_dir_ + "/closed", 0700);
    ASSERT_EQ(chmod((version_dir_ + "/bin").c_str(), 02775), 0);
    std::string log;
    ASSERT_EQ(stage(&log), 0) << log;
    for (const mode_case &f : files) {
        SCOPED_TRACE(f.path);
        struct stat st {};
        ASSERT_EQ(lstat(staged(std::string("bin/") + f.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, f.staged);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_gid, getegid());
    }
    for (const char *dir : {"shared", "closed", "bin", ""}) {
        SCOPED_TRACE(dir);
        struct stat st {};
        ASSERT_EQ(lstat(staged(dir).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

TEST_F(HostileSource, a_sparse_file_stays_sparse) {
    const off_t size = 2ll << 30;
    make_sparse(version_dir_ + "/data/sparse", size);
    std::string log;
    ASSERT_EQ(stage(&log), 0) << log;
    struct stat st {};
    ASSERT_EQ(stat(staged("data/sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    int fd = open(staged("data/sparse").c_str(), O_RDONLY);
    char first = 0, last = 0, middle = 1;
    EXPECT_EQ(pread(fd, &first, 1, 0), 1);
    EXPECT_EQ(pread(fd, &middle, 1, size / 2), 1);
    EXPECT_EQ(pread(fd, &last, 1, size - 1), 1);
    close(fd);
    EXPECT_EQ(first, 'a');
    EXPECT_EQ(middle, 0);
    EXPECT_EQ(last, 'z');
}

struct refused_version {
    const char *name;
    std::function<void(const std::string &bundle_dir, const std::string &scratch)> plant;
    const char *logged;
};

// The source holds the good version 2.0 and, newer, version 9 planted by
// the case: 9 must never be offered, and looking at it must not block.
TEST_F(HostileSource, versions_whose_directory_or_manifest_is_hostile_are_not_offered) {
    const std::vector<refused_version> cases = {
        {"manifest that is a FIFO",
         [](const std::string &b, const std::string &) {
             make_dir(b + "/9");
             ASSERT_EQ(mkfifo((b + "/9/asset_bundle.mf").c_str(), 0644), 0);
         },
         "its manifest: not a regular file"},
        {"manifest that is a link to /dev/zero",
         [](const std::string &b, const std::string &) {
             make_dir(b + "/9");
             make_link("/dev/zero", b + "/9/asset_bundle.mf");
         },
         "its manifest: a symbolic link"},
        {"manifest that is a link to a good manifest elsewhere",
         [](const std::string &b, const std::string &s) {
             make_dir(b + "/9");
             test_support::write_file(s + "/elsewhere.mf", manifest_text("9"));
             make_link(s + "/elsewhere.mf", b + "/9/asset_bundle.mf");
         },
         "its manifest: a symbolic link"},
        {"manifest that is a directory",
         [](const std::string &b, const std::string &) {
             make_dir(b + "/9");
             make_dir(b + "/9/asset_bundle.mf");
         },
         "its manifest: not a regular file"},
        {"huge manifest",
         [](const std::string &b, const std::string &) {
             test_support::write_file(b + "/9/asset_bundle.mf",
                                      manifest_text("9") + std::string(1 << 20, '#'));
         },
         "its manifest: larger than 65536 bytes"},
        {"version directory that is a link",
         [](const std::string &b, const std::string &s) {
             test_support::write_file(s + "/outside/9/asset_bundle.mf", manifest_text("9"));
             make_link(s + "/outside/9", b + "/9");
         },
         "source version \"9\" of bundle \"demo\" refused: a symbolic link"},
    };
    for (const refused_version &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string bundle_dir = scratch_ + "/source/" + bundle;
        c.plant(bundle_dir, scratch_);
        test_support::stderr_capture capture;
        ab_server::source_version found;
        ASSERT_TRUE(ab_server::newest_source_version(scratch_ + "/source", bundle, 1, &found));
        std::string log = capture.text();
        EXPECT_EQ(found.content_version, version);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST_F(HostileSource, a_bundle_directory_that_is_a_link_is_not_read) {
    std::string elsewhere = scratch_ + "/elsewhere";
    test_support::write_file(elsewhere + "/1.0/asset_bundle.mf", manifest_text("1.0"));
    make_link(elsewhere, scratch_ + "/source/linked");
    test_support::stderr_capture capture;
    ab_server::source_version found;
    EXPECT_FALSE(ab_server::newest_source_version(scratch_ + "/source", "linked", 1, &found));
    EXPECT_NE(capture.text().find("it is a symbolic link"), std::string::npos) << capture.text();
}

}  // namespace
