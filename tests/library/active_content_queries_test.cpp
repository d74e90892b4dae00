// Active content queries against layouts written into a private /var.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "library_fixture.h"
#include "private_var.h"

namespace library_test {
namespace {

namespace fs = std::filesystem;

// Checks which of two storage areas answers a query for a bundle's active directory or content
// version. Each test writes bundle layouts below one or both base directories, then queries
// through helpers that turn the library's status and out-parameter into a comparable pair. An area
// qualifies when it has an "active" entry and a manifest with a non-empty content version and the
// type version asked for; the internal area is preferred over the /var one. The copies that the
// helpers receive are kept until teardown, so a test that calls the library directly must release
// its own.
const std::string internal_base = "/var/VodeviviVevazoda/VELKO/asset_bundle";
const std::string var_base = "/var/asset_bundle";

class ActiveContentQueries : public LibraryTest {
protected:
    void TearDown() override {
        // Released before the base teardown runs, while the fixture's state is still in place.
        for (char *copy : copies_) tp::release(copy);
        LibraryTest::TearDown();
    }
    // A bundle's asset directory in `base`: an "active" directory (when
    // `active` is true) and a manifest with `manifest` as its text (when set).
    static void lay_out(const std::string &base, const std::string &name, bool active,
                        const char *manifest) {
        // Only adds to what is there: a second call with `active` false leaves an earlier "active"
        // entry standing, so a test that reuses a name must remove the old layout first.
        std::string dir = base + "/" + name;
        fs::create_directories(dir);
        if (active) fs::create_directories(dir + "/active");
        if (manifest != nullptr) test_support::write_file(dir + "/asset_bundle.mf", manifest);
    }
    // The outcome of one query in a form that outlives the library's buffer. Besides real text and
    // "<null>", `text` can be "<unwritten>", when the query left the caller's pointer alone.
    struct answer {
        int status;
        std::string text;  // "<null>" for a null result
    };
    answer dir(const char *name, uint32_t type_version) {
        return ask(asset_bundle_get_active_content_dir, name, type_version);
    }
    answer version(const char *name, uint32_t type_version) {
        return ask(asset_bundle_get_active_content_version, name, type_version);
    }

private:
    std::vector<char *> copies_;
    // Both queries share one signature, so this runs either of them. A non-null copy goes into
    // `copies_` for release at teardown and its text is duplicated into the answer.
    answer ask(int (*query)(const char *, uint32_t, char **), const char *name,
               uint32_t type_version) {
        // A marker that is neither null nor a real block, so that "set to null" and "not touched"
        // can be told apart; it must be compared before the pointer is read as a string.
        char *result = reinterpret_cast<char *>(0x1);
        int status = query(name, type_version, &result);
        if (result == reinterpret_cast<char *>(0x1)) return {status, "<unwritten>"};
        if (result == nullptr) return {status, "<null>"};
        copies_.push_back(result);
        return {status, result};
    }
};

TEST_F(ActiveContentQueries, internal_storage_wins_when_both_areas_qualify) {
    // Both areas match type version 3 and differ in content version, so "2.0" can only have come
    // from the internal manifest.
    lay_out(internal_base, "foo", true, "content_version: 2.0\ntype_version: 3\n");
    lay_out(var_base, "foo", true, "content_version: 1.0\ntype_version: 3\n");
    auto d = dir("foo", 3);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.text, "/var/VodeviviVevazoda/VELKO/asset_bundle/foo/active");
    auto v = version("foo", 3);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.text, "2.0");
}

TEST_F(ActiveContentQueries, var_area_answers_when_internal_storage_does_not_qualify) {
    // Each row breaks one or more conditions in the internal area, while the /var layout stays
    // valid for all rows.
    struct row {
        const char *what;
        bool internal_active;
        const char *internal_manifest;
    };
    const row rows[] = {
        {"no internal asset directory", false, nullptr},
        {"internal active but no manifest", true, nullptr},
        {"internal manifest without content version", true, "type_version: 3\n"},
        {"internal manifest with empty content version", true, "content_version:\ntype_version: 3\n"},
        {"internal manifest of another type version", true, "content_version: 9\ntype_version: 4\n"},
        {"internal manifest but no active entry", false, "content_version: 9\ntype_version: 3\n"},
    };
    lay_out(var_base, "foo", true, "content_version: 1.0\ntype_version: 3\n");
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Clears the previous row's layout; otherwise its "active" directory would survive into
        // the last row, whose manifest matches (9, type 3) and which must fail for want of that
        // entry alone.
        fs::remove_all(internal_base);
        if (r.internal_active || r.internal_manifest != nullptr)
            lay_out(internal_base, "foo", r.internal_active, r.internal_manifest);
        auto d = dir("foo", 3);
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.text, "/var/asset_bundle/foo/active");
        EXPECT_EQ(version("foo", 3).text, "1.0");
    }
}

// Three ways to miss in both areas: "foo" has matching manifests but no "active", "bar" has type
// version 4 where 3 is asked, and "missing" has no directory.
TEST_F(ActiveContentQueries, nothing_qualifies_gives_1_and_null) {
    lay_out(internal_base, "foo", false, "content_version: 2\ntype_version: 3\n");
    lay_out(var_base, "foo", false, "content_version: 1\ntype_version: 3\n");
    lay_out(var_base, "bar", true, "content_version: 1\ntype_version: 4\n");
    for (const char *name : {"foo", "bar", "missing"}) {
        SCOPED_TRACE(name);
        auto d = dir(name, 3);
        EXPECT_EQ(d.status, 1);
        EXPECT_EQ(d.text, "<null>");
        auto v = version(name, 3);
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.text, "<null>");
    }
}

TEST_F(ActiveContentQueries, active_may_be_a_regular_file_or_a_symlink) {
    lay_out(var_base, "file", false, "content_version: 1\ntype_version: 3\n");
    test_support::write_file(var_base + "/file/active", "");
    lay_out(var_base, "link", false, "content_version: 1\ntype_version: 3\n");
    fs::create_directories(var_base + "/link/versions/1");
    // The target is relative to the link's own directory, so it resolves to link/versions/1. The
    // answer expected below is the path of the link, not of its target.
    fs::create_directory_symlink("versions/1", var_base + "/link/active");
    EXPECT_EQ(dir("file", 3).text, "/var/asset_bundle/file/active");
    EXPECT_EQ(dir("link", 3).text, "/var/asset_bundle/link/active");
}

// A missing or non-numeric type version counts as 0: it matches a query for 0, and a query for 1
// gets status 1.
TEST_F(ActiveContentQueries, type_version_0_is_met_by_a_manifest_without_usable_type_version) {
    lay_out(var_base, "none", true, "content_version: 1\n");
    lay_out(var_base, "word", true, "content_version: 1\ntype_version: three\n");
    EXPECT_EQ(dir("none", 0).status, 0);
    EXPECT_EQ(dir("word", 0).status, 0);
    EXPECT_EQ(dir("none", 1).status, 1);
}

// "0" is a content version like any other, unlike the empty value, which disqualifies a manifest.
TEST_F(ActiveContentQueries, content_version_0_counts_as_present) {
    lay_out(var_base, "foo", true, "content_version: 0\ntype_version: 3\n");
    auto v = version("foo", 3);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.text, "0");
}

TEST_F(ActiveContentQueries, unset_name_or_null_result_gives_minus_2_and_writes_nothing) {
    tp::set_gethandle_result(-1);  // asked again on every call: shows it comes first
    lay_out(var_base, "foo", true, "content_version: 1\ntype_version: 3\n");
    EXPECT_EQ(dir(nullptr, 3).status, -2);
    EXPECT_EQ(dir(nullptr, 3).text, "<unwritten>");
    EXPECT_EQ(version("", 3).text, "<unwritten>");
    // Forgets the calls made by the queries above, so the first name recorded below belongs to a
    // query with a null result pointer.
    tp::clear_calls();
    EXPECT_EQ(asset_bundle_get_active_content_dir("foo", 3, nullptr), -2);
    EXPECT_EQ(asset_bundle_get_active_content_version("foo", 3, nullptr), -2);
    // The debug handle is asked for first; no copy is made.
    auto names = tp::call_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "debug_gethandle");
    EXPECT_TRUE(tp::calls_of("slab_dstrdup").empty());
}

TEST_F(ActiveContentQueries, failed_copy_gives_minus_3_and_null) {
    lay_out(var_base, "foo", true, "content_version: 1\ntype_version: 3\n");
    // Fails the next copy. The layout qualifies, so the query gets as far as copying its answer,
    // and "<null>" shows that it overwrote the marker set by the helper.
    tp::fail_dstrdup_at(1);
    auto d = dir("foo", 3);
    EXPECT_EQ(d.status, -3);
    EXPECT_EQ(d.text, "<null>");
    // Armed anew because the version query makes a copy of its own.
    tp::fail_dstrdup_at(1);
    auto v = version("foo", 3);
    EXPECT_EQ(v.status, -3);
    EXPECT_EQ(v.text, "<null>");
}

TEST_F(ActiveContentQueries, copy_is_tracked_with_library_tag_and_owned_by_caller) {
    lay_out(var_base, "foo", true, "content_version: 1\ntype_version: 3\n");
    // Calls the library directly, since the test needs the pointer itself to compare with the
    // tracked block; it is not in `copies_`, so the release at the end is the only one.
    char *result = nullptr;
    ASSERT_EQ(0, asset_bundle_get_active_content_dir("foo", 3, &result));
    auto copy = tp::calls_of("slab_dstrdup").at(0);
    EXPECT_EQ(copy.text, "/var/asset_bundle/foo/active");
    auto live = tp::live_allocations();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].block, result);
    EXPECT_EQ(live[0].file, "low/asset_bundle/asset_bundle_api");
    EXPECT_GT(live[0].line, 0);
    tp::release(result);
}

TEST_F(ActiveContentQueries, queries_touch_neither_link_nor_timers) {
    lay_out(var_base, "foo", true, "content_version: 1\ntype_version: 3\n");
    dir("foo", 3);
    version("foo", 3);
    // The names form an allowlist: a call to any other recorded platform function, such as one
    // that sends a message or arms a timer, fails the test and is named.
    for (const auto &name : tp::call_names())
        EXPECT_TRUE(name == "debug_gethandle" || name == "cstr_is_set" || name == "slab_dstrdup")
            << name;
}

}  // namespace
}  // namespace library_test
