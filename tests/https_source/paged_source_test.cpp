// The server's HTTPS source with versions whose lists are in pages
// (format 3), against nginx (https_source_fixture.h): a device moving from
// a format-2 version on fetches every page once, and from then on only the
// pages that changed, as nginx's access log shows; pages that the origin
// serves wrong are refused and fetched again once it serves them right.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "chunk_list.h"
#include "https_source_fixture.h"
#include "list_pages.h"

namespace {

using namespace https_source_test;

class PagedSource : public HttpsSource {
protected:
    std::string object(const std::string &name) const {
        return read_text(repo() + "/objects/" + name);
    }

    ar::published_version published(const std::string &version) const {
        ar::repository_metadata metadata;
        std::string why;
        EXPECT_TRUE(ar::parse_metadata(read_text(repo() + "/metadata.json"), &metadata, &why));
        for (const ar::published_version &v : ar::find_bundle(metadata, "demo")->versions)
            if (v.content_version == version) return v;
        ADD_FAILURE() << "no version " << version;
        return {};
    }

    ar::file_list file_list_of(const std::string &version) const {
        ar::published_version v = published(version);
        ar::file_list list;
        std::string why;
        ar::page_source pages = [this](const ar::page_ref &ref, std::string *stored, std::string *) {
            *stored = object(ref.sha256);
            return true;
        };
        EXPECT_TRUE(ar::check_file_list(object(v.file_list.sha256), v.file_list, "demo", version,
                                        {}, &list, &why, pages))
            << why;
        return list;
    }

    // The list objects of `version` a device fetches when it must put
    // together the files `assembled`: the file list's root and pages, the
    // chunk lists' roots and pages.
    std::set<std::string> list_objects_of(const std::string &version,
                                          const std::set<std::string> &assembled) const {
        ar::published_version v = published(version);
        std::set<std::string> names = {v.file_list.sha256};
        std::vector<ar::page_ref> pages;
        std::string why;
        EXPECT_TRUE(ar::check_file_list_root(object(v.file_list.sha256), v.file_list, "demo",
                                             version, {}, &pages, &why))
            << why;
        for (const ar::page_ref &p : pages) names.insert(p.sha256);
        ar::file_list list = file_list_of(version);
        for (const ar::file_entry &e : list.entries) {
            auto ref = list.chunk_lists.find(e.path);
            if (ref == list.chunk_lists.end() || assembled.count(e.path) == 0) continue;
            names.insert(ref->second.sha256);
            EXPECT_TRUE(ar::check_chunk_list_root(object(ref->second.sha256), ref->second, e.size,
                                                  &pages, &why))
                << why;
            for (const ar::page_ref &p : pages) names.insert(p.sha256);
        }
        return names;
    }

    // The requests below `dir` (objects/, chunks/) in the access log from
    // `offset` on, by name.
    std::map<std::string, unsigned> requested(size_t offset,
                                              const std::string &dir = "/objects/") const {
        std::map<std::string, unsigned> names;
        for (const origin_test::access_entry &e :
             origin_test::parse_access_log(origin_.access_log().substr(offset)))
            if (e.path.rfind(dir, 0) == 0) ++names[e.path.substr(dir.size())];
        return names;
    }

    // Every check asked for has ended, the download area pruned.
    bool checks_ended() const {
        return wait_until([&] {
            return log_count("the check of the origin is done") >= log_count(" registration(s)\n");
        });
    }

    // The body bytes of every answer in the access log from `offset` on.
    uint64_t bytes_answered(size_t offset) const {
        uint64_t total = 0;
        for (const origin_test::access_entry &e :
             origin_test::parse_access_log(origin_.access_log().substr(offset)))
            total += e.bytes;
        return total;
    }
};

std::set<std::string> names_of(const std::map<std::string, unsigned> &requested) {
    std::set<std::string> names;
    for (const auto &[name, times] : requested) {
        EXPECT_EQ(times, 1u) << name << " fetched more than once";
        names.insert(name);
    }
    return names;
}

std::set<std::string> without(std::set<std::string> names, const std::set<std::string> &held) {
    for (const std::string &name : held) names.erase(name);
    return names;
}

TEST_F(PagedSource, after_the_first_version_in_pages_only_the_pages_that_changed_travel) {
    std::map<std::string, std::string> files = {{"data/big", pattern_bytes(6 << 20, 81)},
                                                {"data/empty", ""}};
    for (int i = 0; i < 150; ++i)
        files["data/small" + std::to_string(10 + i)] = pattern_bytes(2000, 100 + i);
    add_version("1.0", files);
    publish_as(ar::FORMAT_CHUNKED);
    start_origin();
    start_server();
    child &app = start_app();
    ASSERT_TRUE(check_until_active(app, "1.0"));

    // 2.0, the first in pages: an edit in the big file and a small file
    // changed. Every page of its lists is new to the device.
    files["data/big"].replace(1 << 20, 5000, pattern_bytes(5000, 82));
    files["data/small17"] = pattern_bytes(2000, 83);
    add_version("2.0", files);
    publish_as(ar::FORMAT_PAGED);
    size_t offset = origin_.access_log().size();
    ASSERT_TRUE(check_until_active(app, "2.0"));
    ASSERT_TRUE(wait_log("\"2.0\" staged"));
    const std::set<std::string> held = list_objects_of("2.0", {"data/big"});
    EXPECT_EQ(names_of(requested(offset)), held);
    // Format 3 cuts smaller chunks than format 2: the device cut the files
    // of 1.0 again with its sizes, so only the chunks of the edit, the small
    // file and the manifest travel.
    EXPECT_LE(requested(offset, "/chunks/").size(), 5u);
    EXPECT_GT(held.size(), 8u) << "the lists are in pages";
    // A check that finds nothing new keeps them: they are those of the
    // version on the device.
    ASSERT_TRUE(checks_ended());
    ask(app, "check", "check");
    ASSERT_TRUE(checks_ended());
    for (const std::string &name : held)
        EXPECT_TRUE(exists(path("state/downloads/lists/" + name))) << name;

    // 3.0: an edit in the big file, a small file changed, one added. Only
    // the roots and the pages around the edits are fetched.
    files["data/big"].replace(2 << 20, 10240, pattern_bytes(10240, 84));
    files["data/small33"] = pattern_bytes(2000, 85);
    files["data/small33a"] = pattern_bytes(3000, 86);
    add_version("3.0", files);
    publish_as(ar::FORMAT_PAGED);
    offset = origin_.access_log().size();
    ASSERT_TRUE(check_until_active(app, "3.0"));
    ASSERT_TRUE(wait_log("\"3.0\" staged"));
    const std::set<std::string> needed = list_objects_of("3.0", {"data/big"});
    const std::set<std::string> fetched = names_of(requested(offset));
    EXPECT_EQ(fetched, without(needed, held));
    EXPECT_LE(fetched.size(), 8u) << "two roots and the pages around three edits";
    EXPECT_LT(fetched.size(), needed.size() / 2);
    // The chunks of the edit, the new small files and the manifest: the
    // device found the others in its versions, indexed from the lists it kept.
    EXPECT_LE(requested(offset, "/chunks/").size(), 6u);
    for (const auto &[name, bytes] : files)
        EXPECT_EQ(read_text(asset_dir + "/active/" + name), bytes) << name;

    // 4.0, the same content: its root and the page of its manifest, the
    // manifest's chunk, the metadata; a few kilobytes in all.
    add_version("4.0", files);
    publish_as(ar::FORMAT_PAGED);
    offset = origin_.access_log().size();
    ASSERT_TRUE(check_until_active(app, "4.0"));
    ASSERT_TRUE(wait_log("\"4.0\" staged"));
    EXPECT_LE(requested(offset).size(), 3u);
    EXPECT_LT(bytes_answered(offset), 20000u) << origin_.access_log().substr(offset);
    std::fprintf(stderr, "3.0: %zu of %zu list objects fetched; 4.0: %llu bytes in all\n",
                 fetched.size(), needed.size(),
                 static_cast<unsigned long long>(bytes_answered(offset)));
}

// A page the origin serves with other bytes than its name says, or with
// more bytes than its root says, is refused and nothing of the version is
// staged; once the origin serves it right, the next check stages it.
TEST_F(PagedSource, pages_served_wrong_are_refused_until_served_right) {
    std::map<std::string, std::string> files = {{"data/big", pattern_bytes(2 << 20, 91)}};
    for (int i = 0; i < 30; ++i) files["data/s" + std::to_string(i)] = pattern_bytes(900, 92 + i);
    add_version("1.0", files);
    publish_as(ar::FORMAT_PAGED);
    start_origin();
    start_server({"--download-attempts", "1"});
    child &app = start_app();
    ASSERT_TRUE(check_until_active(app, "1.0"));
    struct fault {
        const char *name;
        // The page served wrong: one that is new in `version`, so the device fetches it.
        std::function<std::string(const std::string &version, const std::string &before)> page;
        std::function<std::string(const std::string &bytes)> serve;
        const char *logged;
    };
    auto new_page = [](const std::vector<ar::page_ref> &pages,
                       const std::vector<ar::page_ref> &before) {
        for (const ar::page_ref &p : pages)
            if (std::none_of(before.begin(), before.end(),
                             [&](const ar::page_ref &b) { return b.sha256 == p.sha256; }))
                return p.sha256;
        ADD_FAILURE() << "no page is new";
        return std::string();
    };
    auto file_list_pages = [&](const std::string &version) {
        ar::published_version v = published(version);
        std::vector<ar::page_ref> pages;
        std::string why;
        EXPECT_TRUE(ar::check_file_list_root(object(v.file_list.sha256), v.file_list, "demo",
                                             version, {}, &pages, &why));
        return pages;
    };
    auto big_file_pages = [&](const std::string &version) {
        const ar::object_ref ref = file_list_of(version).chunk_lists.at("data/big");
        std::vector<ar::page_ref> pages;
        std::string why;
        EXPECT_TRUE(ar::check_chunk_list_root(object(ref.sha256), ref, 2 << 20, &pages, &why));
        return pages;
    };
    const std::vector<fault> faults = {
        {"a page of the file list with other bytes",
         [&](const std::string &v, const std::string &before) {
             return new_page(file_list_pages(v), file_list_pages(before));
         },
         [](const std::string &bytes) { return std::string(bytes.size(), 'x'); },
         "a page of the file list: \"refused: SHA-256 differs"},
        {"a page of a chunk list longer than its root says",
         [&](const std::string &v, const std::string &before) {
             return new_page(big_file_pages(v), big_file_pages(before));
         },
         [](const std::string &bytes) { return bytes + "more"; }, "larger than the bound of"},
    };
    unsigned n = 1;
    std::string before = "1.0";
    for (const fault &f : faults) {
        SCOPED_TRACE(f.name);
        std::string version = "2." + std::to_string(n++);
        files["data/big"].replace(1 << 20, 100, pattern_bytes(100, 130 + n));
        files["data/s" + std::to_string(n)] = pattern_bytes(900, 140 + n);
        add_version(version, files);
        publish_as(ar::FORMAT_PAGED);
        const std::string page = f.page(version, before);
        const std::string good = object(page);
        test_support::write_file(repo() + "/objects/" + page, f.serve(good));
        size_t seen = log_count(f.logged);
        ask(app, "check", "check");
        ASSERT_TRUE(wait_log(f.logged, seen + 1)) << read_text(server_log());
        EXPECT_FALSE(exists(asset_dir + "/versions/" + version));
        EXPECT_FALSE(exists(path("state/downloads/lists/" + page)));
        test_support::write_file(repo() + "/objects/" + page, good);
        ASSERT_TRUE(check_until_active(app, version));
        EXPECT_EQ(read_text(asset_dir + "/active/data/big"), files["data/big"]);
        before = version;
    }
}

}  // namespace
