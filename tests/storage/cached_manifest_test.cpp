// The manifests of the two storage areas, read by bundle name. Runs in a
// private mount namespace with an empty tmpfs over /var.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <string>

#include "asset_bundle/asset_bundle_intern.h"
#include "private_var.h"

namespace {

namespace intern = asset_bundle_intern;

// Passing true to the functions under test selects this base, passing false selects var_base.
const std::string internal_base = "/var/VodeviviVevazoda/VELKO/asset_bundle";
const std::string var_base = "/var/asset_bundle";

// Nothing is removed after a test, and some tests expect an absent manifest that others write
// ("maps" under internal_base, for one), so each test must start with an empty /var.
class CachedManifest : public testing::Test {
protected:
    void SetUp() override {
        // Never write to the host's /var.
        struct statfs var;
        ASSERT_EQ(statfs("/var", &var), 0);
        // The cast is there because the type of f_type differs between platforms. A fatal failure
        // in SetUp makes GoogleTest skip the test body, so no manifest is written when the check
        // fails.
        ASSERT_EQ(var.f_type, static_cast<decltype(var.f_type)>(TMPFS_MAGIC))
            << "/var is not the private tmpfs";
    }
    static void manifest(const std::string &base, const std::string &bundle_name,
                         const std::string &text) {
        test_support::write_file(base + "/" + bundle_name + "/asset_bundle.mf", text);
    }
};

// The two manifests share a bundle name but differ in every value and in the order of their keys,
// so reading the wrong area or relying on line positions would show.
TEST_F(CachedManifest, each_storage_area_reads_its_own_manifest) {
    manifest(internal_base, "maps", "content_version: 2.0\ntype_version: 4\ntype_id: vector\n");
    manifest(var_base, "maps", "type_id: raster\ntype_version: 3\ncontent_version: 1.0\n");

    EXPECT_EQ(intern::get_content_version_from_cached_manifest("maps", true), "2.0");
    EXPECT_EQ(intern::get_type_version_from_cached_manifest("maps", true), 4u);
    EXPECT_EQ(intern::get_type_id_from_cached_manifest("maps", true), "vector");

    EXPECT_EQ(intern::get_content_version_from_cached_manifest("maps", false), "1.0");
    EXPECT_EQ(intern::get_type_version_from_cached_manifest("maps", false), 3u);
    EXPECT_EQ(intern::get_type_id_from_cached_manifest("maps", false), "raster");
}

TEST_F(CachedManifest, missing_manifest_gives_empty_text_and_0_without_trying_the_other_area) {
    manifest(var_base, "maps", "content_version: 1.0\ntype_version: 3\ntype_id: raster\n");
    // A fallback to var_base would answer "1.0", 3 and "raster" here.
    EXPECT_EQ(intern::get_content_version_from_cached_manifest("maps", true), "");
    EXPECT_EQ(intern::get_type_version_from_cached_manifest("maps", true), 0u);
    EXPECT_EQ(intern::get_type_id_from_cached_manifest("maps", true), "");

    EXPECT_EQ(intern::get_content_version_from_cached_manifest("roads", false), "");
    EXPECT_EQ(intern::get_type_version_from_cached_manifest("roads", false), 0u);
    EXPECT_EQ(intern::get_type_id_from_cached_manifest("roads", false), "");
}

TEST_F(CachedManifest, manifest_is_asset_bundle_mf_in_the_asset_directory) {
    // Files of other names, or one directory up, are not the manifest.
    test_support::write_file(var_base + "/maps/asset_bundle.MF", "content_version: 9\n");
    test_support::write_file(var_base + "/maps/active/asset_bundle.mf", "content_version: 9\n");
    // The value differs from the 9 of the two decoys, so the last expectation tells which file was
    // read.
    test_support::write_file(var_base + "/asset_bundle.mf", "content_version: top\n");
    EXPECT_EQ(intern::get_content_version_from_cached_manifest("maps", false), "");
    // An empty name reads the manifest that stands in the base directory.
    EXPECT_EQ(intern::get_content_version_from_cached_manifest("", false), "top");
}

TEST_F(CachedManifest, bundle_name_with_a_slash_reaches_deeper) {
    manifest(internal_base, "maps/eu", "content_version: 5\ntype_version: 6\ntype_id: eu\n");
    EXPECT_EQ(intern::get_content_version_from_cached_manifest("maps/eu", true), "5");
    EXPECT_EQ(intern::get_type_version_from_cached_manifest("maps/eu", true), 6u);
    EXPECT_EQ(intern::get_type_id_from_cached_manifest("maps/eu", true), "eu");
    // The directory maps exists by now, but only as the parent of eu; a manifest further down does
    // not count for it.
    EXPECT_EQ(intern::get_type_id_from_cached_manifest("maps", true), "");
}

TEST_F(CachedManifest, type_id_follows_the_manifest_line_rules) {
    // In the second case the x after type_id makes the first line another key, and the value of
    // the next line ends at the blank: "b c" gives "b". In the first case the empty value already
    // decides, so "second" is not reached.
    const struct {
        const char *text;
        const char *type_id;
    } cases[] = {
        {"type_id:\ntype_id: second\n", ""},
        {"type_idx: a\ntype_id\t: b c\n", "b"},
        {"# type_id: a\ntype_id: b # comment\n", "b"},
        {"type_id c\n", ""},
    };
    // Each round changes the manifest at the same path, so an answer kept from an earlier call
    // would fail the second case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        manifest(var_base, "maps", c.text);
        EXPECT_EQ(intern::get_type_id_from_cached_manifest("maps", false), c.type_id);
    }
}

}  // namespace
