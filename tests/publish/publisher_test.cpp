/*
 * Runs the publisher on small source trees in a scratch directory and reads the result back with
 * the checks of ab_repository that a device applies. The fixture makes the keys and the source
 * tree, one call of publish, rotate, revoke or recover signs the next metadata version, and the
 * tests then parse the metadata and follow its hashes to the files under objects and chunks. Tests
 * of trust keep a device's state and offer it each new pair of metadata and signatures in turn, so
 * the order of their steps decides the version numbers. The command line tests start the built
 * program through the shell and judge its exit status and output.
 */
#include "publisher.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "chunk_list.h"
#include "digest.h"
#include "file_list.h"
#include "link_chains.h"
#include "metadata.h"
#include "scratch_dir.h"
#include "test_files.h"
#include "repository_files.h"
#include "signatures.h"
#include "trust.h"

namespace ar = ab_repository;
using test_support::read_file;
using test_support::write_file;

namespace {

// A fixed clock in seconds, handed to the publisher and to the simulated devices, so expiry times
// can be compared exactly.
constexpr int64_t now = 1800000000;

struct PublisherTest : ::testing::Test {
    // Must be declared before `source` and `repo`, which are built from it: members are
    // initialised in order of declaration.
    test_support::scratch_dir scratch;
    std::string source = scratch / "source", repo = scratch / "repo";

    // Each pair is PREFIX.key and PREFIX.pub. A failed assertion here ends the test before its
    // body runs, so the bodies can rely on both pairs.
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(ab_publish::make_key_pair(scratch / "a", &why)) << why;
        ASSERT_TRUE(ab_publish::make_key_pair(scratch / "b", &why)) << why;
    }

    // Adds one version to the source tree and leaves the earlier ones in place, so the next run
    // sees them all. The manifest is written first, so an entry of the same name in `files` would
    // replace it.
    void add_version(const std::string &bundle, const std::string &version,
                     const std::map<std::string, std::string> &files) {
        std::string dir = source + "/" + bundle + "/" + version;
        write_file(dir + "/asset_bundle.mf", "content_version: " + version + "\ntype_version: 2\n");
        for (const auto &[path, text] : files) write_file(dir + "/" + path, text);
    }

    // Signs with the named key for 30 days and leaves format and limits at their defaults. Tests
    // that need others build signing_options themselves.
    bool publish_with(const std::string &key, ab_publish::publish_report *report,
                      std::string *why) {
        return ab_publish::publish({scratch / (key + ".key"), repo, now, 30}, source, report, why);
    }

    // The public key in the hex form in which metadata lists its keys and a device its trusted
    // ones.
    std::string key_hex(const std::string &key) {
        std::string hex, why;
        EXPECT_TRUE(ar::public_key_from_pem(read_file(scratch / (key + ".pub")), &hex, &why));
        return hex;
    }

    // Reads the file anew at each call, so a copy taken before a run does not show what the run
    // changed. It parses the metadata without looking at the signatures.
    ar::repository_metadata metadata() {
        ar::repository_metadata m;
        std::string why;
        EXPECT_TRUE(ar::parse_metadata(read_file(repo + "/metadata.json"), &m, &why)) << why;
        return m;
    }
};

// The two values catch both ways of rewriting a file: a new file renamed over the old one changes
// the inode, writing in place changes the modification time.
struct object_stamp {
    ino_t inode;
    int64_t mtime_ns;
};

std::map<std::string, object_stamp> stamp_objects(const std::string &dir,
                                                  const std::vector<std::string> &names) {
    std::map<std::string, object_stamp> stamps;
    for (const std::string &name : names) {
        struct stat st {};
        EXPECT_EQ(lstat((dir + "/" + name).c_str(), &st), 0) << name;
        // Seconds are widened to 64 bits before they are multiplied; at about 1.8e9 seconds the
        // product is 1.8e18, which still fits.
        stamps[name] = {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return stamps;
}

}  // namespace

TEST_F(PublisherTest, new_version_is_added_without_rewriting_unchanged_objects) {
    const std::string big(200 * 1000, 'x');
    add_version("maps", "1.0", {{"big.bin", big}, {"small.txt", "one"}, {"empty", ""}});
    ab_publish::publish_report first;
    std::string why;
    // Without any metadata in the repository the first run starts at version 1.
    ASSERT_TRUE(publish_with("a", &first, &why)) << why;
    EXPECT_EQ(first.metadata_version, 1u);
    EXPECT_EQ(first.objects_written, 5u);  // manifest, big, small, the empty file, the file list
    std::vector<std::string> old_objects;
    ar::file_list old_list;
    {
        ar::repository_metadata m = metadata();
        const ar::published_version &v = m.bundles[0].versions[0];
        // The list is found by the hash in the metadata and checked against that reference, the
        // bundle name and the version before its entries are used.
        ASSERT_TRUE(ar::check_file_list(read_file(repo + "/objects/" + v.file_list.sha256),
                                        v.file_list, "maps", "1.0", {}, &old_list, &why))
            << why;
        old_objects.push_back(v.file_list.sha256);
        // With the file list itself this makes five names, the five objects the first run wrote.
        for (const ar::file_entry &e : old_list.entries) old_objects.push_back(e.sha256);
    }
    // Taken before the second run. The same names are stamped again afterwards and compared one by
    // one.
    auto before = stamp_objects(repo + "/objects", old_objects);

    // 1.0 is still in the source tree, so this run has one version to keep and one to add. Two of
    // its files have the same bytes as before.
    add_version("maps", "2.0", {{"big.bin", big}, {"small.txt", "two"}, {"empty", ""}});
    ab_publish::publish_report second;
    ASSERT_TRUE(publish_with("a", &second, &why)) << why;
    EXPECT_EQ(second.metadata_version, 2u);
    EXPECT_EQ(second.added, std::vector<std::string>{"maps 2.0"});
    EXPECT_EQ(second.kept, std::vector<std::string>{"maps 1.0"});
    EXPECT_EQ(second.objects_written, 3u);  // its manifest, small.txt and file list
    EXPECT_EQ(second.objects_present, 2u);  // big.bin and the empty file
    // Identical stamps prove that the objects were left alone, not replaced by equal copies.
    for (const auto &[name, stamp] : stamp_objects(repo + "/objects", old_objects)) {
        EXPECT_EQ(stamp.inode, before[name].inode) << name;
        EXPECT_EQ(stamp.mtime_ns, before[name].mtime_ns) << name;
    }
    ar::repository_metadata m = metadata();
    ASSERT_EQ(m.bundles.size(), 1u);
    ASSERT_EQ(m.bundles[0].versions.size(), 2u);
    EXPECT_EQ(m.bundles[0].versions[0].content_version, "1.0");
    EXPECT_EQ(m.bundles[0].versions[1].type_version, 2u);
    // 30 days are 2,592,000 seconds, so the metadata expires at 1802592000.
    EXPECT_EQ(m.expires, now + 30 * 86400);
    // No temporary file is left behind: the objects are exactly those listed.
    size_t names = 0;
    DIR *dir = opendir((repo + "/objects").c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A temporary file would have a name that is not 64 hex digits, or would raise the count
        // checked below.
        EXPECT_TRUE(ar::is_sha256_hex(name)) << name;
        ++names;
    }
    closedir(dir);
    EXPECT_EQ(names, 8u);  // 4 files of 1.0, 2 new ones of 2.0, two file lists
    // 5 from the first run and 3 from the second make the 8 names found.
    EXPECT_EQ(first.objects_written + second.objects_written, names);  // what the runs said
}

// Format 3 as a device reads it: the metadata at format 3, the new
// version's file list and chunk lists in pages that the device's checks
// take, every chunk there; a version published earlier keeps its format.
TEST_F(PublisherTest, format_3_is_what_a_device_reads_and_older_versions_stay_as_they_were) {
    std::string big;
    // Adds 64 hex digits per step, 46,875 steps for exactly 3,000,000 bytes. Hashes of a counter
    // do not repeat, so the file does not collapse into a few equal chunks.
    for (uint64_t i = 0; big.size() < 3000 * 1000; ++i) big += ar::sha256_hex(std::to_string(i));
    add_version("maps", "1.0", {{"big.bin", big}, {"small.txt", "one"}, {"empty", ""}});
    ab_publish::publish_report report;
    std::string why;
    // 1.0 is published at format 2 first, so that the run at format 3 finds a version of an
    // earlier format to keep.
    ab_publish::signing_options options{scratch / "a.key", repo, now, 30, ar::FORMAT_CHUNKED};
    ASSERT_TRUE(ab_publish::publish(options, source, &report, &why)) << why;
    // Replaces five bytes with five others, so the size stays the same and the rest of the file is
    // unchanged.
    big.replace(1000000, 5, "edit!");
    add_version("maps", "2.0", {{"big.bin", big}, {"small.txt", "two"}, {"empty", ""}});
    options.format = ar::FORMAT_PAGED;
    ASSERT_TRUE(ab_publish::publish(options, source, &report, &why)) << why;
    EXPECT_EQ(metadata().format, ar::FORMAT_PAGED);
    // The first newline is also the last character, so the JSON is a single line.
    EXPECT_EQ(read_file(repo + "/metadata.json").find('\n'),
              read_file(repo + "/metadata.json").size() - 1)
        << "format 3 metadata is written compactly";

    // Serves pages from the objects directory by their hash. It reports success even if the file
    // is absent, since read_file then gives an empty text, and leaves it to the caller's check to
    // refuse the page.
    ar::page_source objects = [&](const ar::page_ref &ref, std::string *stored, std::string *) {
        *stored = read_file(repo + "/objects/" + ref.sha256);
        return true;
    };
    std::map<std::string, uint32_t> formats;
    // A named copy is needed: looping over the versions inside the temporary that metadata()
    // returns would leave the loop with a destroyed object.
    const ar::repository_metadata published = metadata();
    for (const ar::published_version &v : published.bundles.at(0).versions) {
        SCOPED_TRACE(v.content_version);
        ar::file_list list;
        // `objects` lets the same call check both kinds of list: 1.0 at format 2 and 2.0, whose
        // entries are in pages.
        ASSERT_TRUE(ar::check_file_list(read_file(repo + "/objects/" + v.file_list.sha256),
                                        v.file_list, "maps", v.content_version, {}, &list, &why,
                                        objects))
            << why;
        formats[v.content_version] = list.format;
        for (const ar::file_entry &e : list.entries) {
            if (e.type != ar::entry_type::file) continue;
            ar::chunk_list chunks;
            // A file's chunks stand either in its own entry or in a separate object that the list
            // names. Both ways end in `chunks`, so the loop below needs no distinction.
            if (list.inline_chunks.count(e.path) != 0) {
                chunks = list.inline_chunks.at(e.path);
            } else if (list.chunk_lists.count(e.path) != 0) {
                const ar::object_ref &ref = list.chunk_lists.at(e.path);
                std::string bytes = read_file(repo + "/objects/" + ref.sha256);
                // The format of the file list, not that of the metadata, decides how a chunk list
                // is read, because a version keeps the format it was published with.
                ASSERT_TRUE(list.format == ar::FORMAT_PAGED
                                ? ar::check_paged_chunk_list(bytes, ref, e.size, objects, &chunks,
                                                             &why)
                                : ar::check_chunk_list(bytes, ref, e.size, &chunks, &why))
                    << e.path << ": " << why;
            } else {
                // An empty file is the one case with neither form: it has no chunks to name.
                EXPECT_EQ(e.size, 0u) << e.path << " names no chunks";
            }
            for (const ar::chunk_ref &c : chunks.chunks) {
                std::string raw;
                // Decoding is checked against the chunk's reference, so a missing or wrong file
                // under chunks fails here.
                EXPECT_TRUE(ar::decode_chunk(c, read_file(repo + "/chunks/" + c.sha256), &raw, &why))
                    << why;
            }
        }
        if (list.format == ar::FORMAT_PAGED) {
            EXPECT_EQ(list.chunk_lists.count("big.bin"), 1u) << "a file of many chunks in pages";
            EXPECT_EQ(list.inline_chunks.count("small.txt"), 1u) << "a small one in its entry";
        }
    }
    // Publishing 2.0 at format 3 did not convert 1.0, which a conversion of the whole repository
    // would have shown as 3 for both.
    EXPECT_EQ(formats, (std::map<std::string, uint32_t>{{"1.0", 2}, {"2.0", 3}}));

    // A later run with an earlier format leaves the metadata at format 3.
    add_version("maps", "3.0", {{"small.txt", "three"}});
    // Format 1 is lower than what the repository already has, and the metadata must not go back to
    // it.
    options.format = ar::FORMAT_FILE_LIST;
    ASSERT_TRUE(ab_publish::publish(options, source, &report, &why)) << why;
    EXPECT_EQ(metadata().format, ar::FORMAT_PAGED);
}

// Objects take their names only once the run is done: a run refused after
// it wrote some names none of them, leaves no temporary file, and the
// repository serves what it served.
TEST_F(PublisherTest, a_run_refused_halfway_names_no_object_and_leaves_nothing) {
    // The formats store different sets of files, so each has its own chance of leaving something
    // behind.
    for (uint32_t format : {ar::FORMAT_FILE_LIST, ar::FORMAT_CHUNKED, ar::FORMAT_PAGED}) {
        SCOPED_TRACE(format);
        // Each format starts from an empty source and repository; the keys lie beside them in the
        // scratch directory and stay.
        test_support::remove_tree(source);
        test_support::remove_tree(repo);
        add_version("maps", "1.0", {{"data", "one"}});
        ab_publish::signing_options options{scratch / "a.key", repo, now, 30, format};
        ab_publish::publish_report report;
        std::string why;
        ASSERT_TRUE(ab_publish::publish(options, source, &report, &why)) << why;
        // Collects the names in the repository and in its objects and chunks directories; one that
        // does not exist is skipped, as chunks may be. "." and ".." are in both listings and do
        // not disturb the comparison.
        auto listing = [&] {
            std::vector<std::string> names;
            for (const char *dir : {"", "/objects", "/chunks"})
                if (DIR *d = opendir((repo + dir).c_str())) {
                    while (dirent *entry = readdir(d)) names.push_back(dir + std::string("/") + entry->d_name);
                    closedir(d);
                }
            // readdir gives no fixed order, so two listings can be compared only once sorted.
            std::sort(names.begin(), names.end());
            return names;
        };
        const std::vector<std::string> before = listing();
        const std::string served = read_file(repo + "/metadata.json");
        // 2.0 is stored, then 3.0 is refused: the run fails.
        add_version("maps", "2.0", {{"data", "two"}, {"more", std::string(100000, 'm')}});
        add_version("maps", "3.0", {{"data", "three"}});
        // An absolute link is one of the things the publisher refuses. It sits in the last
        // version, so the run has already dealt with 2.0 when it fails.
        ASSERT_EQ(symlink("/etc/passwd", (source + "/maps/3.0/l").c_str()), 0);
        EXPECT_FALSE(ab_publish::publish(options, source, &report, &why));
        // Without this the test would also pass if the run had failed before storing anything, and
        // the unchanged listing would prove nothing.
        EXPECT_GT(report.objects_written, 0u) << "2.0 was stored before 3.0 was refused";
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(read_file(repo + "/metadata.json"), served);
    }
}

TEST_F(PublisherTest, sources_a_device_would_refuse_are_not_published) {
    // `spoil` gets the directory of a valid version and breaks one thing in it; `refusal` is a
    // part of the message expected for it, so a refusal for another reason does not pass.
    struct row {
        const char *name;
        std::function<void(const std::string &dir)> spoil;
        const char *refusal;
    };
    const std::vector<row> rows = {
        {"link out of the version",
         [](const std::string &d) { ASSERT_EQ(symlink("../../../x", (d + "/l").c_str()), 0); },
         "out of the version"},
        {"absolute link",
         [](const std::string &d) { ASSERT_EQ(symlink("/etc/passwd", (d + "/l").c_str()), 0); },
         "absolute"},
        {"a FIFO", [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/f").c_str(), 0644), 0); },
         "not a file, a directory or a link"},
        {"manifest of another version",
         [](const std::string &d) { write_file(d + "/asset_bundle.mf", "content_version: 9\n"); },
         "states content_version \"9\""},
        {"manifest that is a link",
         [](const std::string &d) {
             // The target is a correct manifest for 1.0, so the link itself is the reason for the
             // refusal and not what it leads to.
             write_file(d + "/real.mf", "content_version: 1.0\n");
             // symlink fails if the name exists, so the plain manifest has to go first.
             ASSERT_EQ(unlink((d + "/asset_bundle.mf").c_str()), 0);
             ASSERT_EQ(symlink("real.mf", (d + "/asset_bundle.mf").c_str()), 0);
         },
         "no file asset_bundle.mf"},
        {"version name of a staging dir",
         [](const std::string &d) { ASSERT_EQ(rename(d.c_str(), (d + ".staging").c_str()), 0); },
         "ends in \".staging\""},
        // Devices refuse more than 4 GiB by default; refused before a byte
        // of it is read.
        {"5 GiB of files",
         [](const std::string &d) {
             // Extends the file without writing data: 5 * 2^30 = 5,368,709,120 bytes, above the
             // limit of 4,294,967,296.
             ASSERT_EQ(truncate((d + "/data").c_str(), 5ll << 30), 0);
         },
         "more than 4294967296 bytes in all"},
        {"33 directory levels",
         [](const std::string &d) {
             std::string dir = d;
             // `dir` grows with each step, so the directories are nested: d, d/d and so on down to
             // level 33, one below the limit.
             for (int i = 0; i < 33; ++i) ASSERT_EQ(mkdir((dir += "/d").c_str(), 0755), 0);
         },
         "deeper than 32"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Rebuilt for each row, so neither an earlier fault nor an earlier result reaches the next
        // one.
        test_support::remove_tree(source);
        test_support::remove_tree(repo);
        add_version("maps", "1.0", {{"data", "bytes"}});
        r.spoil(source + "/maps/1.0");
        ab_publish::publish_report report;
        std::string why;
        EXPECT_FALSE(publish_with("a", &report, &why));
        EXPECT_NE(why.find(r.refusal), std::string::npos) << why;
        // read_file gives an empty text for a file that does not exist, so this says that no
        // metadata was published.
        EXPECT_EQ(read_file(repo + "/metadata.json"), "");
    }
}

// The kernel follows 40 links in one path resolution: what a device can
// stage is published, a longer chain is refused.
TEST_F(PublisherTest, links_are_followed_as_far_as_the_kernel_follows_them) {
    for (const test_support::link_chain &chain : test_support::link_chains("data/payload.txt")) {
        SCOPED_TRACE(chain.name);
        test_support::remove_tree(source);
        test_support::remove_tree(repo);
        // The chains all lead to this one file, so a chain that resolves does so to something
        // inside the version.
        add_version("maps", "1.0", {{"data/payload.txt", "payload"}});
        for (const auto &[path, target] : chain.links)
            ASSERT_EQ(symlink(target.c_str(), (source + "/maps/1.0/" + path).c_str()), 0);
        ab_publish::publish_report report;
        std::string why;
        // The table states whether the kernel would resolve the chain, and the publisher must
        // agree in both directions.
        ASSERT_EQ(publish_with("a", &report, &why), chain.resolves) << why;
        if (!chain.resolves) {
            EXPECT_NE(why.find("link \"" + chain.start + "\": follows more than 40 links"),
                      std::string::npos)
                << why;
            // A refused version leaves no metadata in the new repository, so there is nothing to
            // read back.
            continue;
        }
        ar::repository_metadata m = metadata();
        const ar::published_version &v = m.bundles.at(0).versions.at(0);
        ar::file_list list;
        // The empty limits are the defaults, so this shows that a device with default settings
        // takes the longest chain that was published.
        EXPECT_TRUE(ar::check_file_list(read_file(repo + "/objects/" + v.file_list.sha256),
                                        v.file_list, "maps", "1.0", {}, &list, &why))
            << why;
    }
}

// A fleet whose devices take more than the defaults says so with the same
// limits the devices' settings name.
TEST_F(PublisherTest, limits_raised_for_the_fleet_let_larger_versions_through) {
    std::string dir = source + "/maps/1.0";
    add_version("maps", "1.0", {{"data", "bytes"}});
    std::string deep = dir;
    // The same 33 levels that the default limit refuses, here with a file at the bottom.
    for (int i = 0; i < 33; ++i) ASSERT_EQ(mkdir((deep += "/d").c_str(), 0755), 0);
    write_file(deep + "/leaf", "leaf");
    ab_publish::signing_options options{scratch / "a.key", repo, now, 30};
    ab_publish::publish_report report;
    std::string why;
    EXPECT_FALSE(ab_publish::publish(options, source, &report, &why));
    EXPECT_NE(why.find("deeper than 32"), std::string::npos) << why;
    // 34 leaves room for the 33 directories and the file in the last of them. The options are
    // otherwise those of the refused run, so the limit alone makes the difference.
    options.limits.max_depth = 34;
    ASSERT_TRUE(ab_publish::publish(options, source, &report, &why)) << why;
    EXPECT_EQ(report.added, std::vector<std::string>{"maps 1.0"});
}

// A device that ships with key a (its root key) and the repository's keys
// as the publisher changes them: the online key b named by a, key changes
// only from a root key, revocations devices take.
TEST_F(PublisherTest, rotation_and_revocation_take_effect_on_a_device) {
    add_version("maps", "1.0", {{"data", "bytes"}});
    std::string why;
    ASSERT_TRUE(ab_publish::make_key_pair(scratch / "c", &why)) << why;
    ar::trust_inputs device;
    // Key a is the one key the device brings along. Any other becomes acceptable only through
    // metadata that the device has taken.
    device.directory_keys = {key_hex("a")};
    device.now = now;
    ar::trust_state state;
    // Hands the repository's current pair to the device. The state moves on only when the pair is
    // accepted, so a refused offer leaves the device as it was for the next step.
    auto offer = [&] {
        ar::trust_result r =
            ar::accept_metadata(read_file(repo + "/metadata.json"),
                                read_file(repo + "/metadata.json.sig"), device, state);
        if (r.accepted) state = r.state;
        return r;
    };
    ab_publish::publish_report report;
    uint64_t version = 0;
    ab_publish::signing_options with_a{scratch / "a.key", repo, now, 30};
    ab_publish::signing_options with_b{scratch / "b.key", repo, now, 30};
    ab_publish::signing_options with_c{scratch / "c.key", repo, now, 30};

    ASSERT_TRUE(publish_with("b", &report, &why)) << why;
    // Version 1 is signed by b alone. The publisher does not ask whether devices know its key, but
    // the device does.
    EXPECT_FALSE(offer().accepted);  // b is not trusted yet
    ASSERT_TRUE(publish_with("a", &report, &why)) << why;
    ASSERT_TRUE(offer().accepted);
    // Version 3 is signed by a and names b. The device has to take it before it can accept
    // anything that b signs.
    ASSERT_TRUE(ab_publish::rotate(with_a, scratch / "b.pub", &version, &why)) << why;
    EXPECT_EQ(version, 3u);
    ASSERT_TRUE(offer().accepted);
    ASSERT_TRUE(publish_with("b", &report, &why)) << why;
    // Version 4 carries b's signature alone and is accepted because the device's state now
    // includes b.
    ar::trust_result by_b = offer();
    ASSERT_TRUE(by_b.accepted) << by_b.why;
    EXPECT_EQ(by_b.signed_by, key_hex("b"));
    // Being named in the metadata makes b an online key and not a root key, which is what the
    // refusals below depend on.
    EXPECT_FALSE(by_b.signed_by_root);

    // What an online key may not do, refused before anything is written.
    const std::vector<std::pair<std::function<bool()>, const char *>> refused = {
        {[&] { return ab_publish::rotate(with_b, scratch / "c.pub", &version, &why); },
         "naming a key is signed by a root key"},
        {[&] { return ab_publish::revoke(with_b, scratch / "a.pub", &version, &why); },
         "revoking a key the metadata does not name is signed by a root key"},
        {[&] { return ab_publish::revoke(with_b, scratch / "b.pub", &version, &why); },
         "cannot revoke itself"},
        {[&] { return ab_publish::recover(with_b, scratch / "c.pub", "", &version, &why); },
         "a recovery is signed by a root key"},
    };
    for (const auto &[attempt, refusal] : refused) {
        SCOPED_TRACE(refusal);
        EXPECT_FALSE(attempt());
        EXPECT_NE(why.find(refusal), std::string::npos) << why;
    }
    // The four refused calls left the metadata at version 4, the one b published.
    EXPECT_EQ(metadata().version, 4u);

    // A planned change: a names c, c revokes b.
    ASSERT_TRUE(ab_publish::rotate(with_a, scratch / "c.pub", &version, &why)) << why;
    // Version 5 names c. Only after taking it does the device know the key that signs the
    // revocation in version 6.
    ASSERT_TRUE(offer().accepted);
    // An online key may revoke b because the metadata names b; the attempt on a above failed
    // because a is not named there.
    ASSERT_TRUE(ab_publish::revoke(with_c, scratch / "b.pub", &version, &why)) << why;
    ar::trust_result revocation = offer();
    ASSERT_TRUE(revocation.accepted) << revocation.why;
    EXPECT_TRUE(revocation.warnings.empty());
    // The revoked key has left the list, and root key a is not in it either: the device has a from
    // its own directory.
    EXPECT_EQ(metadata().keys, std::vector<std::string>{key_hex("c")});
    // The publisher refuses a revoked key, and a device refuses what it signs.
    EXPECT_FALSE(publish_with("b", &report, &why));
    EXPECT_NE(why.find("revoked"), std::string::npos) << why;
    // Signs around the publisher, which has just refused b, to see what the device itself does.
    // The version is raised to 7, so that the metadata is not refused merely for being old.
    ar::repository_metadata next = metadata();
    next.version += 1;
    std::string bytes = ar::metadata_to_json(next);
    ar::signature sig;
    ASSERT_TRUE(ar::sign_message(read_file(scratch / "b.key"), bytes, &sig.value, &sig.key, &why));
    // The signature covers these exact bytes, so the string that was signed is the one written,
    // not a second serialisation.
    write_file(repo + "/metadata.json", bytes);
    write_file(repo + "/metadata.json.sig", ar::signatures_to_json({sig}));
    ar::trust_result by_revoked = offer();
    EXPECT_FALSE(by_revoked.accepted);
    EXPECT_NE(by_revoked.why.find("revoked"), std::string::npos) << by_revoked.why;
}

// The holder of the leaked online key b signs metadata at the largest
// version, with a key of its own and a revocation of the root key: the
// publisher's recovery, one version above its own last, is what the device
// takes, and the metadata b signed is forgotten.
TEST_F(PublisherTest, recovery_from_a_leaked_key_is_accepted_by_a_device) {
    add_version("maps", "1.0", {{"data", "bytes"}});
    std::string why;
    ASSERT_TRUE(ab_publish::make_key_pair(scratch / "c", &why)) << why;
    ASSERT_TRUE(ab_publish::make_key_pair(scratch / "thief", &why)) << why;
    ar::trust_inputs device;
    device.directory_keys = {key_hex("a")};
    device.now = now;
    ar::trust_state state;
    // Takes the directory as an argument because two repositories compete for the same device,
    // whose one state is carried from offer to offer.
    auto offer = [&](const std::string &dir) {
        ar::trust_result r = ar::accept_metadata(read_file(dir + "/metadata.json"),
                                                 read_file(dir + "/metadata.json.sig"), device,
                                                 state);
        if (r.accepted) state = r.state;
        return r;
    };
    uint64_t version = 0;
    ab_publish::publish_report report;
    ab_publish::signing_options with_a{scratch / "a.key", repo, now, 30};
    // Works on a repository without metadata and creates version 1, which names b. The publish by
    // b then makes version 2.
    ASSERT_TRUE(ab_publish::rotate(with_a, scratch / "b.pub", &version, &why)) << why;
    ASSERT_TRUE(offer(repo).accepted);
    ASSERT_TRUE(publish_with("b", &report, &why)) << why;
    ASSERT_TRUE(offer(repo).accepted);

    // A copy of the real metadata, so it is plausible in all but the three fields changed below.
    ar::repository_metadata hostile = metadata();
    hostile.version = ar::MAX_METADATA_VERSION;
    hostile.keys.push_back(key_hex("thief"));
    hostile.revoked = {key_hex("a")};
    const std::string thief_repo = scratch / "thief-repo", bytes = ar::metadata_to_json(hostile);
    ar::signature sig;
    // At this point the device still trusts b, so the signature is valid and the metadata is
    // taken.
    ASSERT_TRUE(ar::sign_message(read_file(scratch / "b.key"), bytes, &sig.value, &sig.key, &why));
    write_file(thief_repo + "/metadata.json", bytes);
    write_file(thief_repo + "/metadata.json.sig", ar::signatures_to_json({sig}));
    ar::trust_result taken = offer(thief_repo);
    ASSERT_TRUE(taken.accepted) << taken.why;
    // Accepted, but not silently: the device reports one warning.
    EXPECT_EQ(taken.warnings.size(), 1u);
    // Nothing later can follow it, from the thief's repository or the operator's.
    ab_publish::signing_options on_thief_repo{scratch / "b.key", thief_repo, now, 30};
    // The next version would be above the largest allowed, so the publisher cannot continue from
    // this metadata.
    EXPECT_FALSE(ab_publish::publish(on_thief_repo, source, &report, &why));
    EXPECT_NE(why.find("the largest devices take"), std::string::npos) << why;
    // The operator's repository goes to version 3, but the device has seen the largest version and
    // refuses 3 as older.
    ASSERT_TRUE(publish_with("b", &report, &why)) << why;
    EXPECT_NE(offer(repo).why.find("older than"), std::string::npos);

    // Signed by root key a, names b as the key to revoke and c as its successor in one step.
    ASSERT_TRUE(ab_publish::recover(with_a, scratch / "b.pub", scratch / "c.pub", &version, &why))
        << why;
    // Versions 1 to 3 came from the rotation and the two runs by b. The recovery counts on from
    // there and takes no notice of the version in the other repository.
    EXPECT_EQ(version, 4u);
    EXPECT_EQ(metadata().keys, std::vector<std::string>{key_hex("c")});
    EXPECT_EQ(metadata().revoked, std::vector<std::string>{key_hex("b")});
    ar::trust_result recovered = offer(repo);
    ASSERT_TRUE(recovered.accepted) << recovered.why;
    EXPECT_TRUE(recovered.signed_by_root);
    // The lowest version the device accepts has come down from the largest possible one to 4.
    // Without that, the publisher could never reach this device again.
    EXPECT_EQ(ar::version_floor(state), 4u);
    // Version 5, signed by the new key, shows that ordinary publishing works again after the
    // recovery.
    ASSERT_TRUE(publish_with("c", &report, &why)) << why;
    EXPECT_TRUE(offer(repo).accepted);
    // The old metadata still has the higher version, but b is now revoked, so it cannot win the
    // device back.
    EXPECT_NE(offer(thief_repo).why.find("revoked"), std::string::npos);
}

// Nothing is signed that a device with default settings refuses.
TEST_F(PublisherTest, metadata_devices_refuse_is_never_signed) {
    add_version("maps", "1.0", {{"data", "bytes"}});
    ab_publish::publish_report report;
    std::string why;
    const int64_t bound = ar::DEFAULT_MAX_METADATA_VALIDITY_DAYS;
    // One day over the bound of 400 is refused before anything is signed; the run below with
    // exactly 400 days passes.
    EXPECT_FALSE(ab_publish::publish({scratch / "a.key", repo, now, bound + 1}, source, &report,
                                     &why));
    EXPECT_NE(why.find("more than 400 days ahead"), std::string::npos) << why;
    ASSERT_TRUE(ab_publish::publish({scratch / "a.key", repo, now, bound}, source, &report, &why))
        << why;
    ar::trust_inputs device;
    device.directory_keys = {key_hex("a")};
    // Seen from this clock the metadata expires 400 days and one hour ahead. It must still be
    // accepted, so the device's bound allows for some lag.
    device.now = now - 3600;  // a device clock that lags
    ar::trust_result result =
        ar::accept_metadata(read_file(repo + "/metadata.json"),
                            read_file(repo + "/metadata.json.sig"), device, {});
    EXPECT_TRUE(result.accepted) << result.why;

    // The version is set in the file directly, as no series of runs could count that far.
    ar::repository_metadata last = metadata();
    last.version = ar::MAX_METADATA_VERSION;
    write_file(repo + "/metadata.json", ar::metadata_to_json(last));
    EXPECT_FALSE(publish_with("a", &report, &why));
    EXPECT_NE(why.find("the largest devices take"), std::string::npos) << why;
    // One below the largest version leaves room for exactly one more run, which must succeed and
    // end at the maximum itself.
    last.version = ar::MAX_METADATA_VERSION - 1;
    write_file(repo + "/metadata.json", ar::metadata_to_json(last));
    ASSERT_TRUE(publish_with("a", &report, &why)) << why;
    EXPECT_EQ(report.metadata_version, ar::MAX_METADATA_VERSION);
    // The largest version must survive being written as JSON and parsed again.
    ar::repository_metadata parsed;
    EXPECT_TRUE(ar::parse_metadata(read_file(repo + "/metadata.json"), &parsed, &why)) << why;
}

TEST_F(PublisherTest, second_run_on_a_repository_in_use_is_refused) {
    add_version("maps", "1.0", {{"data", "bytes"}});
    ab_publish::publish_report report;
    std::string why;
    ASSERT_TRUE(publish_with("a", &report, &why)) << why;
    {
        // Stands for a run in progress. The lock is released when the object goes out of scope at
        // the end of the block.
        ab_publish::repository_lock running;
        ASSERT_TRUE(running.acquire(repo, &why)) << why;
        EXPECT_FALSE(publish_with("a", &report, &why));
        EXPECT_NE(why.find("another run"), std::string::npos) << why;
        uint64_t version = 0;
        // A key change takes the same lock as publishing, since both read the metadata and write
        // the next version.
        EXPECT_FALSE(ab_publish::rotate({scratch / "a.key", repo, now, 30}, scratch / "b.pub",
                                        &version, &why));
        EXPECT_EQ(metadata().version, 1u);
    }
    ASSERT_TRUE(publish_with("a", &report, &why)) << why;
    // The refused runs used up no version number, so this one follows directly on version 1.
    EXPECT_EQ(report.metadata_version, 2u);
}

// Runs the built asset-bundle-publish with `args` (split at spaces).
struct publish_run {
    // The program's exit status, or -1 if it did not exit normally, for example when a signal
    // ended it.
    int exit_code;
    std::string out, err;
};

// The shell splits `args`, so a path in it must not contain spaces. Both outputs go to files in
// the scratch directory, which each run overwrites.
publish_run run_publisher(const test_support::scratch_dir &scratch, const std::string &args) {
    std::string out = scratch / "publish.out", err = scratch / "publish.err";
    int status = std::system((std::string(ASSET_BUNDLE_PUBLISH_PATH) + " " + args + " >" + out +
                              " 2>" + err)
                                 .c_str());
    // std::system returns a wait status and not the exit code, so it has to be taken apart with
    // the macros.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

TEST_F(PublisherTest, command_line_publishes_and_refuses_misuse) {
    auto run = [&](const std::string &args) { return run_publisher(scratch, args).exit_code; };
    add_version("maps", "1.0", {{"data", "bytes"}});
    EXPECT_EQ(run("keygen --out " + (scratch / "c")), 0);
    EXPECT_EQ(run("keygen --out " + (scratch / "c")), 1);  // never replaces a key
    struct stat st {};
    ASSERT_EQ(stat((scratch / "c.key").c_str(), &st), 0);
    // The private key may be read and written by its owner and by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(run("publish --key " + (scratch / "c.key") + " --out " + repo + " " + source), 0);
    EXPECT_EQ(metadata().bundles.size(), 1u);
    // A public key cannot sign. This is a failure of the run, status 1, and not a usage error,
    // which gives 2.
    EXPECT_EQ(run("publish --key " + (scratch / "c.pub") + " --out " + repo + " " + source), 1);
    // Limits lower than the version refuse it; the repository stays as it was.
    add_version("maps", "1.5", {{"a", "1"}, {"b", "2"}});
    // With its manifest, version 1.5 has three entries, one above the limit. 1.0 has two and would
    // pass.
    EXPECT_EQ(run("publish --key " + (scratch / "c.key") + " --out " + repo +
                  " --content-max-entries 2 " + source),
              1);
    EXPECT_EQ(metadata().version, 1u);
    // Taken out again, because the next run has the default limit and would publish it.
    test_support::remove_tree(source + "/maps/1.5");
    // Both forms of a value, and "--" before the operand.
    add_version("maps", "2.0", {{"data", "other bytes"}});
    EXPECT_EQ(run("publish --key=" + (scratch / "c.key") + " --out " + repo + " --format=2 -- " +
                  source),
              0);
    EXPECT_EQ(metadata().format, 2u);
    // Neither of the two failed runs raised the version, so the second successful one makes 2.
    EXPECT_EQ(metadata().version, 2u);
}

// Every usage error is one line and a hint to the help of the command it
// was found in; nothing is written.
TEST_F(PublisherTest, a_usage_error_is_one_line_and_a_hint) {
    struct usage_case {
        std::string args;
        const char *message;  // the first line
        const char *command;  // the hint's command, "": the program's
    };
    // Has a space at both ends, so it can be put between other arguments as it is.
    const std::string dir = " --out " + repo + " ";
    const std::vector<usage_case> cases = {
        {"", "no command given", ""},
        {"frobnicate --key k" + dir + "x", "unknown command 'frobnicate'", ""},
        {"--out x publish", "unknown option '--out'", ""},
        {"publish" + dir + source, "publish: --key is needed", "publish"},
        {"publish --key k --out= " + source, "publish: --out is needed", "publish"},
        {"publish --key k" + dir, "publish: SOURCE is needed", "publish"},
        {"publish --key k" + dir + "a b", "publish: unexpected argument 'b'", "publish"},
        {"publish --ke k" + dir + source, "publish: unknown option '--ke'", "publish"},
        {"publish --key" , "publish: option '--key' needs a value", "publish"},
        {"publish --key k" + dir + "--valid-days 0 " + source, "publish: --valid-days takes",
         "publish"},
        {"publish --key k" + dir + "--valid-days=401 " + source, "publish: --valid-days takes",
         "publish"},
        {"publish --key k" + dir + "--new-key k " + source, "publish: unknown option '--new-key'",
         "publish"},
        {"publish --key k" + dir + "--format 4 " + source, "publish: --format takes", "publish"},
        {"publish --key k" + dir + "--content-max-depth 0 " + source,
         "publish: --content-max-depth needs a number", "publish"},
        {"publish --key k" + dir + "--content-max-bytes 1e9 " + source,
         "publish: --content-max-bytes needs a number", "publish"},
        {"publish --key k" + dir + "--content-max " + source,
         "publish: unknown option '--content-max'", "publish"},
        {"keygen", "keygen: --out is needed", "keygen"},
        {"keygen --key k --out x", "keygen: unknown option '--key'", "keygen"},
        {"keygen --out x y", "keygen: unexpected argument 'y'", "keygen"},
        {"rotate --key k" + dir + "--format 2 n.pub", "rotate: unknown option '--format'",
         "rotate"},
        {"revoke --key k" + dir, "revoke: OLD.pub is needed", "revoke"},
        {"recover --key k" + dir + "--new-key", "recover: option '--new-key' needs a value",
         "recover"},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.args);
        publish_run r = run_publisher(scratch, c.args);
        // Status 2 separates a wrong command line from a run that failed, which is 1.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        // For the program itself `command` is empty and its space is left out, so the hint does
        // not show two spaces.
        std::string hint = std::string("Try 'asset-bundle-publish ") + c.command +
                           (*c.command ? " " : "") + "--help'.\n";
        // rfind with position 0 matches at the start only, so this asks whether the text begins
        // with the message. The table may give just the beginning of it.
        EXPECT_EQ(r.err.rfind(std::string("asset-bundle-publish: ") + c.message, 0), 0u) << r.err;
        // What follows the first newline must be the hint and nothing more, so the error output is
        // exactly two lines.
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), hint) << r.err;
    }
    // No run has created the repository directory, so each mistake was found before any output was
    // begun.
    EXPECT_EQ(access(repo.c_str(), F_OK), -1);
}

TEST_F(PublisherTest, the_program_and_every_command_show_help_and_version) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--help", "Usage: asset-bundle-publish keygen"},
        {"-h", "Usage: asset-bundle-publish keygen"},
        {"keygen --help", "Usage: asset-bundle-publish keygen --out PREFIX\n"},
        {"publish --help", "Usage: asset-bundle-publish publish --key KEY"},
        {"publish --key k --format 3 -h", "Usage: asset-bundle-publish publish"},
        {"rotate --help", "Usage: asset-bundle-publish rotate --key ROOT.key"},
        {"revoke --help", "Usage: asset-bundle-publish revoke"},
        {"recover --help", "Usage: asset-bundle-publish recover"},
        {"--version", "asset-bundle-publish "},
        {"keygen --version", "asset-bundle-publish "},
        {"publish --version", "asset-bundle-publish "},
        {"recover --key k --version", "asset-bundle-publish "},
    };
    // Several rows leave out arguments that the command needs, such as the source of publish or
    // the keys of recover: a request for help or the version is answered before those are missed.
    for (const auto &[args, start] : cases) {
        SCOPED_TRACE(args);
        publish_run r = run_publisher(scratch, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
        // The arguments tell the two kinds of output apart: the rows that ask for a version
        // contain that word, those that ask for help do not.
        if (args.find("version") != std::string::npos) {
            // The first newline is the last character, so there is one line and it is complete.
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
        } else {
            EXPECT_NE(r.out.find("Exit status: 0 done"), std::string::npos) << r.out;
        }
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 79u) << "wider than 79 columns: " << line;
    }
}

// metadata.json and its signatures are switched together by one rename of
// .metadata/current, so that no cut leaves new signatures over old
// metadata. A repository of two plain files, as older publishers wrote,
// is moved behind the links at its next run; a version directory left by
// a run that was cut before it was served is made anew.
TEST_F(PublisherTest, the_signed_pair_is_switched_at_once_behind_one_link) {
    ar::trust_inputs device;
    device.now = now;
    device.directory_keys = {key_hex("a")};
    // Starts from an empty state each time, as a device that has seen nothing. It therefore judges
    // only whether the pair served now fits together.
    auto served_version = [&]() -> uint64_t {
        ar::trust_result r =
            ar::accept_metadata(read_file(repo + "/metadata.json"),
                                read_file(repo + "/metadata.json.sig"), device, {});
        EXPECT_TRUE(r.accepted) << r.why;
        return r.metadata.version;
    };
    // Gives the target of a link as it is stored, or an empty text for a plain file or a missing
    // one. readlink adds no NUL, so the array is zeroed and its last byte is kept out of the call.
    auto link_of = [](const std::string &path) {
        char target[256] = {};
        return readlink(path.c_str(), target, sizeof target - 1) > 0 ? std::string(target) : "";
    };
    add_version("maps", "1.0", {{"data", "one"}});
    ab_publish::publish_report report;
    std::string why;
    ASSERT_TRUE(publish_with("a", &report, &why)) << why;
    // The target is relative, so it is resolved from the repository directory: metadata.json leads
    // to .metadata/current, and that to the directory of version 1.
    EXPECT_EQ(link_of(repo + "/metadata.json"), ".metadata/current/metadata.json");
    EXPECT_EQ(link_of(repo + "/metadata.json.sig"), ".metadata/current/metadata.json.sig");
    EXPECT_EQ(link_of(repo + "/.metadata/current"), "1");
    EXPECT_EQ(served_version(), 1u);

    // The layout of an older publisher: two plain files.
    for (const char *name : {"/metadata.json", "/metadata.json.sig"}) {
        // Read through the link first, then the link is removed so that a plain file can take its
        // place. The directory behind the links may go only after both files are copied.
        std::string bytes = read_file(repo + name);
        ASSERT_EQ(unlink((repo + name).c_str()), 0);
        write_file(repo + name, bytes);
    }
    test_support::remove_tree(repo + "/.metadata");
    add_version("maps", "2.0", {{"data", "two"}});
    ASSERT_TRUE(publish_with("a", &report, &why)) << why;
    EXPECT_EQ(link_of(repo + "/metadata.json"), ".metadata/current/metadata.json");
    // The run found version 1 in the plain files, counted on to 2 and put the links back.
    EXPECT_EQ(link_of(repo + "/.metadata/current"), "2");
    EXPECT_EQ(served_version(), 2u);
    ar::repository_metadata kept;
    // .metadata was removed above, so this directory can only have been made by the last run, from
    // the two plain files.
    EXPECT_TRUE(ar::parse_metadata(read_file(repo + "/.metadata/1/metadata.json"), &kept, &why))
        << "the pair served before stays while the new one is written: " << why;
    EXPECT_EQ(kept.version, 1u);

    // A run cut before its version directory was served left it behind.
    write_file(repo + "/.metadata/3/metadata.json", "cut short");
    // Version 3 is the next number, so the run meets the leftover directory under the very name it
    // needs.
    ASSERT_TRUE(publish_with("a", &report, &why)) << why;
    EXPECT_EQ(link_of(repo + "/.metadata/current"), "3");
    // Acceptance by a device shows that the damaged file was replaced and did not end up behind
    // the link.
    EXPECT_EQ(served_version(), 3u);
    EXPECT_FALSE(test_support::exists(repo + "/.metadata/1")) << "only the last two are kept";
    // The version served just before stays beside the current one.
    EXPECT_TRUE(test_support::exists(repo + "/.metadata/2"));
}
