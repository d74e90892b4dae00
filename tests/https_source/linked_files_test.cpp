// Files a new version shares with a version on the device, against nginx
// (https_source_fixture.h): taken as hard links to files whose records
// (STATE/verified) still vouch for them, copied and verified when a file
// changed since its version was staged or its record cannot be trusted,
// fetched when the copy fails its checks; a copy where a link cannot be
// made. What travels is counted in nginx's access log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "https_source_fixture.h"

namespace {

using namespace https_source_test;

struct inode_of {
    ino_t ino = 0;
    dev_t dev = 0;
    mode_t mode = 0;
    bool operator==(const inode_of &o) const {
        return ino == o.ino && dev == o.dev && mode == o.mode;
    }
};

inode_of inode(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_dev, st.st_mode & 07777};
}

class LinkedFiles : public HttpsSource {
protected:
    // data/a, data/b, its copy data/copy and the executable bin/run.
    std::map<std::string, std::string> content() const {
        return {{"data/a", pattern_bytes(200 * 1000, 1)},
                {"data/b", pattern_bytes(100 * 1000, 2)},
                {"data/copy", pattern_bytes(200 * 1000, 1)},
                {"bin/run", pattern_bytes(5000, 3)}};
    }

    void add_content_version(const std::string &bundle, const std::string &version) {
        add_bundle_version(bundle, version, content());
        chmod(path("source/" + bundle + "/" + version + "/bin/run").c_str(), 0755);
    }

    // The server with its state directory (and so its download area) on
    // the storage area's file system, as by default: objects are linked
    // into the version, and taken out of the area.
    void start_server_on_var() {
        std::vector<std::string> argv = server_argv();
        *(std::find(argv.begin(), argv.end(), "--state-dir") + 1) = state_dir;
        ASSERT_TRUE(server_.start(argv, server_log(), scratch_)) << server_.why();
    }
    const std::string state_dir = "/var/lib/state";

    // demo 1.0 downloaded and active, for the app returned.
    child &install_first() {
        add_content_version("demo", "1.0");
        publish();
        start_origin();
        start_server_on_var();
        child &app = start_app();
        EXPECT_TRUE(check_until_active(app, "1.0"));
        return app;
    }

    std::string version_dir(const std::string &version, const std::string &bundle = "demo") const {
        return "/var/asset_bundle/" + bundle + "/versions/" + version;
    }

    // The bytes a version costs beyond its files: its file list and manifest.
    uint64_t list_and_manifest(const std::string &version) {
        ar::repository_metadata metadata;
        std::string why;
        EXPECT_TRUE(ar::parse_metadata(read_text(repo() + "/metadata.json"), &metadata, &why));
        uint64_t bytes = file_size(path("source/demo/" + version + "/asset_bundle.mf"));
        for (const ar::published_version &v : ar::find_bundle(metadata, "demo")->versions)
            if (v.content_version == version) bytes += v.file_list.size;
        return bytes;
    }

    // Waits until the clock that stamps ctimes has passed the ctime of
    // `file`, so that a change made now moves it.
    void after_ctime_of(const std::string &file) {
        struct stat target {};
        ASSERT_EQ(stat(file.c_str(), &target), 0);
        std::string scratch = "/var/asset_bundle/.clock";
        ASSERT_TRUE(wait_until([&] {
            test_support::write_file(scratch, "x");
            struct stat now {};
            return stat(scratch.c_str(), &now) == 0 &&
                   (now.st_ctim.tv_sec > target.st_ctim.tv_sec ||
                    (now.st_ctim.tv_sec == target.st_ctim.tv_sec &&
                     now.st_ctim.tv_nsec > target.st_ctim.tv_nsec));
        }));
        unlink(scratch.c_str());
    }
};

// A version whose files are all on the device costs its file list and its
// manifest, and its files are the installed inodes, unchanged in mode;
// so are those of the versions after it, also once the version they were
// first staged in is pruned (its removal moves their ctimes).
TEST_F(LinkedFiles, versions_with_the_installed_files_are_staged_by_links_and_nothing_else_travels) {
    child &app = install_first();
    ASSERT_FALSE(HasFailure());
    std::map<std::string, inode_of> first;
    for (const auto &[name, bytes] : content()) first[name] = inode(version_dir("1.0") + "/" + name);
    EXPECT_EQ(first["data/copy"], first["data/a"]);  // one object, one mode: one inode
    EXPECT_EQ(first["bin/run"].mode, 0755u);

    for (const std::string version : {"2.0", "3.0", "4.0"}) {
        SCOPED_TRACE(version);
        add_content_version("demo", version);
        publish();
        uint64_t before = origin_.bytes_sent("/objects/");
        ASSERT_TRUE(check_until_active(app, version));
        uint64_t expected = list_and_manifest(version);
        wait_until([&] { return origin_.bytes_sent("/objects/") - before >= expected; });
        EXPECT_EQ(origin_.bytes_sent("/objects/") - before, expected);
        for (const auto &[name, bytes] : content()) {
            EXPECT_EQ(inode(version_dir(version) + "/" + name), first[name]) << name;
            EXPECT_EQ(read_text(version_dir(version) + "/" + name), bytes) << name;
        }
        // data/copy is a link to data/a within the version.
        EXPECT_EQ(log_count("3 file(s) of 305000 byte(s) linked from versions on the device"),
                  std::stoul(version) - 1);
    }
    // 1.0 and 2.0 were pruned on the way: 4.0 linked 3.0's files.
    EXPECT_TRUE(wait_until([&] { return !exists(version_dir("2.0")); }));
    EXPECT_FALSE(exists(version_dir("1.0")));
}

// A file that changed since its version was staged, or whose record cannot
// be trusted, is not linked: it is copied from the device and verified,
// and fetched when the copy fails its checks. The others are still linked.
TEST_F(LinkedFiles, a_file_changed_since_its_staging_or_without_a_record_is_copied_and_verified) {
    struct change {
        const char *what;
        // Given data/a and the record of every version on the device.
        std::function<void(const std::vector<std::string> &files,
                           const std::vector<std::string> &records)>
            make;
        bool record_lost;  // every file of the version is copied
        bool fetched;      // the copy fails its checks
    };
    const change changes[] = {
        {"chmod and back",
         [](const std::vector<std::string> &files, const std::vector<std::string> &) {
             ASSERT_EQ(chmod(files.back().c_str(), 0600), 0);
             ASSERT_EQ(chmod(files.back().c_str(), 0644), 0);
         },
         false, false},
        {"records cut short",
         [](const std::vector<std::string> &, const std::vector<std::string> &records) {
             for (const std::string &record : records)
                 ASSERT_EQ(truncate(record.c_str(), off_t(file_size(record) / 2)), 0);
         },
         true, false},
        {"records that are none",
         [](const std::vector<std::string> &, const std::vector<std::string> &records) {
             for (const std::string &record : records)
                 test_support::write_file(record, std::string(100, 'z') + " 1 2 3\n");
         },
         true, false},
        {"a byte overwritten in place",
         [](const std::vector<std::string> &files, const std::vector<std::string> &) {
             for (const std::string &file : files) {
                 int fd = open(file.c_str(), O_WRONLY);
                 ASSERT_GE(fd, 0);
                 ASSERT_EQ(pwrite(fd, "X", 1, 1000), 1);
                 close(fd);
             }
         },
         false, true},
    };
    child &app = install_first();
    ASSERT_FALSE(HasFailure());
    std::string active = "1.0";
    int n = 2;
    for (const change &c : changes) {
        SCOPED_TRACE(c.what);
        std::string version = std::to_string(n++) + ".0";
        std::string file = version_dir(active) + "/data/a";
        after_ctime_of(file);
        std::vector<std::string> files, records;
        for (const std::string &v : e2e::list_tree("/var/asset_bundle/demo/versions"))
            if (v.find('/') == std::string::npos) {
                files.push_back(version_dir(v) + "/data/a");
                records.push_back(state_dir + "/verified/demo/" + v);
            }
        std::swap(files.back(), *std::find(files.begin(), files.end(), file));  // active last
        c.make(files, records);
        inode_of a = inode(file), b = inode(version_dir(active) + "/data/b");
        add_content_version("demo", version);
        publish();
        size_t fetched_before = answers_in(origin_.access_log(), object_url_path(content()["data/a"]), 200).size();
        ASSERT_TRUE(check_until_active(app, version));
        EXPECT_EQ(read_text(version_dir(version) + "/data/a"), content()["data/a"]);
        EXPECT_FALSE(inode(version_dir(version) + "/data/a") == a);
        EXPECT_EQ(inode(version_dir(version) + "/data/b") == b, !c.record_lost);
        // The access log line comes after the last byte went out.
        if (c.fetched)
            EXPECT_EQ(answers(content()["data/a"], 200, fetched_before + 1).size(),
                      fetched_before + 1);
        else
            EXPECT_EQ(answers_in(origin_.access_log(), object_url_path(content()["data/a"]), 200)
                          .size(),
                      fetched_before);
        active = version;
    }
}

// A file that another bundle's version holds is linked from it when both are
// on one file system, and copied (and verified) where the link fails with
// EXDEV; either way it does not travel.
TEST_F(LinkedFiles, a_file_of_another_bundle_is_linked_or_across_file_systems_copied) {
    for (bool own_mount : {false, true}) {
        SCOPED_TRACE(own_mount ? "demo on a file system of its own" : "one file system");
        std::string other = own_mount ? "other2" : "other1";
        if (own_mount) {
            ASSERT_EQ(system("mkdir -p /var/asset_bundle/demo"), 0);
            ASSERT_EQ(mount("tmpfs", "/var/asset_bundle/demo", "tmpfs", 0, "mode=0755"), 0)
                << strerror(errno);
        }
        test_support::remove_tree(path("source"));
        add_content_version(other, "1.0");
        publish();
        start_origin();
        start_server();
        child &app = start_app();
        ASSERT_EQ(ask(app, "register " + other + " 1 - 1", "register"), "register 0");
        ask(app, "check", "check");
        ASSERT_TRUE(wait_until(
            [&] { return ask(app, "version " + other + " 1", "version") == "version 0 1.0"; }));
        add_bundle_version("demo", "1.0", {{"data/a", content()["data/a"]}});
        publish();
        size_t fetched_before =
            answers_in(origin_.access_log(), object_url_path(content()["data/a"]), 200).size();
        ASSERT_TRUE(check_until_active(app, "1.0"));
        EXPECT_EQ(read_text(version_dir("1.0") + "/data/a"), content()["data/a"]);
        EXPECT_EQ(inode(version_dir("1.0") + "/data/a") ==
                      inode(version_dir("1.0", other) + "/data/a"),
                  !own_mount);
        EXPECT_EQ(
            answers_in(origin_.access_log(), object_url_path(content()["data/a"]), 200).size(),
            fetched_before);
        e2e::stop(app, SIGKILL);
        clients_.pop_back();
        server_.stop();
        origin_.stop();
        if (own_mount) umount2("/var/asset_bundle/demo", MNT_DETACH);
        test_support::remove_tree("/var/asset_bundle/demo");
    }
}

}  // namespace
