// The two storage areas, a bundle's asset directory in each, and the test
// whether a path lies in one of them.
#include <gtest/gtest.h>

#include <string>

#include "asset_bundle/asset_bundle_intern.h"

namespace {

namespace intern = asset_bundle_intern;

// Written out in full, not taken from the code under test, so that a changed base directory fails
// here.
const std::string internal_base = "/var/VodeviviVevazoda/VELKO/asset_bundle";
const std::string var_base = "/var/asset_bundle";

TEST(AssetDirs, base_directory_of_each_storage_area) {
    EXPECT_EQ(intern::get_assets_base_dir(true), internal_base);
    EXPECT_EQ(intern::get_assets_base_dir(false), var_base);
}

// The result is always base, slash, name, with nothing normalised or rejected: an empty name
// leaves a trailing slash, and "maps/eu" or "../x" goes in as it stands.
TEST(AssetDirs, asset_directory_joins_the_bundle_name_unchanged) {
    const struct {
        const char *bundle_name;
        bool internal_storage;
        std::string dir;
    } cases[] = {
        {"foo", false, var_base + "/foo"},
        {"foo", true, internal_base + "/foo"},
        {"", false, var_base + "/"},
        {"", true, internal_base + "/"},
        {"maps/eu", false, var_base + "/maps/eu"},
        {"../x", true, internal_base + "/../x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("bundle \"") + c.bundle_name + "\", internal " +
                     (c.internal_storage ? "true" : "false"));
        EXPECT_EQ(intern::get_asset_dir(c.bundle_name, c.internal_storage), c.dir);
    }
}

// For a path outside both areas the last member has no meaning, and the rows simply put false
// there.
struct path_case {
    const char *bundle_name;
    std::string path;
    bool in_asset_dir;
    bool internal_storage;  // checked when in_asset_dir
};

// The path is compared as text with the asset directory, and no separator is required after the
// name. So "/foobar" matches "foo", and so does "/foo/../bar", while "/fo" is too short. Spellings
// that mean the same directory, such as "//foo" or "/./foo", do not match, nor does a different
// case or a relative path.
TEST(AssetDirs, path_test_is_a_text_prefix_test_internal_storage_first) {
    const path_case cases[] = {
        {"foo", internal_base + "/foo/active", true, true},
        {"foo", internal_base + "/foo", true, true},
        {"foo", internal_base + "/foobar", true, true},
        {"foo", var_base + "/foo", true, false},
        {"foo", var_base + "/foo/active/x", true, false},
        {"foo", var_base + "/foobar", true, false},
        {"foo", var_base + "/foobar/x", true, false},
        {"foo", var_base + "/foo/../bar", true, false},
        {"", var_base + "/anything", true, false},
        {"", internal_base + "/", true, true},
        {"foo", var_base, false, false},
        {"foo", var_base + "/", false, false},
        {"foo", var_base + "/fo", false, false},
        {"foo", var_base + "/bar", false, false},
        {"foo", var_base + "//foo", false, false},
        {"foo", var_base + "/./foo", false, false},
        {"foo", "/var/Asset_bundle/foo", false, false},
        {"foo", "asset_bundle/foo", false, false},
        {"foo", "var/asset_bundle/foo", false, false},
        {"foo", "foo", false, false},
        {"foo", "", false, false},
        {"foo", internal_base, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("bundle \"") + c.bundle_name + "\", path \"" + c.path + "\"");
        // Both starting values are tried because the result comes back through a reference. With
        // one alone, a function that never wrote it would pass wherever the start happened to
        // equal the expected value.
        for (bool before : {true, false}) {
            bool internal_storage = before;
            EXPECT_EQ(intern::is_in_asset_dir(c.bundle_name, c.path, internal_storage),
                      c.in_asset_dir);
            if (c.in_asset_dir) {
                EXPECT_EQ(internal_storage, c.internal_storage);
            } else {
                // On false the caller's value must survive, so a caller can set a default before
                // the call and still rely on it afterwards.
                EXPECT_EQ(internal_storage, before) << "out parameter changed on false";
            }
        }
    }
}

}  // namespace
