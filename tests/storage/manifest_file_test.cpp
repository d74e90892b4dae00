// Reading one value from a manifest file: the first line that gives the key
// decides, long lines are parsed in pieces of 255 characters, and a missing
// or unreadable file answers "" and 0.
#include <gtest/gtest.h>

#include <string>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "private_var.h"

namespace {

namespace intern = asset_bundle_intern;
using asset_bundle_storage::read_manifest_value;

// GoogleTest builds a new fixture object for each test, so each one gets a directory of its own
// and path names no file until manifest() is called.
class ManifestFile : public testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("asset_storage_test");
    // Built from dir, so it must stay declared after it: members are initialised in the order of
    // declaration.
    std::string path = dir + "/asset_bundle.mf";

    ~ManifestFile() override { test_support::remove_tree(dir); }

    // The reference returned is to the member path, the same for each call. A second call changes
    // the contents behind a path handed out before.
    const std::string &manifest(const std::string &text) {
        test_support::write_file(path, text);
        return path;
    }
};

// A line gives the key once it has the key and a colon, even with nothing after them. That is why
// an empty first value hides the 2 below it, while "content_version 1", which has no colon, lets
// the search go on.
TEST_F(ManifestFile, first_line_that_gives_the_key_wins) {
    const struct {
        const char *name;
        const char *text;
        const char *content_version;
    } cases[] = {
        {"two values", "content_version: 1\ncontent_version: 2\n", "1"},
        {"first value empty", "content_version:\ncontent_version: 2\n", ""},
        {"first value only a comment", "content_version: # none\ncontent_version: 2\n", ""},
        {"lines without a value are passed over",
         "# content_version: 0\ncontent_version 1\nContent_Version: 3\n content_version: 4\n"
         "content_version=5\ntype_version: 6\ncontent_version: 7\ncontent_version: 8\n",
         "7"},
        {"last line without line feed", "type_version: 3\ncontent_version: 5", "5"},
        {"no line feed and no colon on the last line", "type_version: 3\ncontent_version", ""},
        {"CR LF line ends", "type_version: 3\r\ncontent_version: 1.0\r\n", "1.0"},
        {"empty file", "", ""},
        {"no such key", "type_version: 3\ntype_id: x\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(intern::get_content_version_from_manifest_file(manifest(c.text)),
                  c.content_version);
    }
}

// Each piece is parsed as if it were a line. With 255 x the first piece is full and the second
// starts with the key. With 254 x the first piece also takes the "c", the second starts with
// "ontent_version", and the next real line gives 1. 510 is two full pieces.
TEST_F(ManifestFile, line_longer_than_255_characters_is_parsed_in_pieces) {
    // "content_version: " has 17 characters, which leaves 255 - 17 = 238 for the value in the
    // first piece. With 300 letters the other 62 are lost, because the first piece already
    // decides. With exactly 238 nothing is lost and only the line feed falls into the next piece.
    const struct {
        const char *name;
        std::string text;
        std::string content_version;
    } cases[] = {
        {"key at the 256th character matches",
         std::string(255, 'x') + "content_version: 9\ncontent_version: 1\n", "9"},
        {"key split across two pieces does not match",
         std::string(254, 'x') + "content_version: 9\ncontent_version: 1\n", "1"},
        {"key at the 511th character matches",
         std::string(510, 'x') + "content_version: 9\ncontent_version: 1\n", "9"},
        {"value cut at the end of the first piece",
         "content_version: " + std::string(300, 'a') + "\n",
         std::string(255 - 17, 'a')},
        {"line of exactly 255 characters and its line feed",
         "content_version: " + std::string(238, 'a') + "\ncontent_version: 1\n",
         std::string(238, 'a')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(intern::get_content_version_from_manifest_file(manifest(c.text)),
                  c.content_version);
    }
}

// The line is chosen before its value is converted, so a first line that converts to 0 is not
// passed over: "type_version:" followed by "type_version: 5" gives 0, not 5. A result of 0
// therefore does not tell a missing key from an unusable value.
TEST_F(ManifestFile, type_version_is_the_first_type_version_line_converted) {
    const struct {
        const char *text;
        uint32_t type_version;
    } cases[] = {
        {"content_version: 1\ntype_version: 7\n", 7},
        {"type_version:007 # padded\n", 7},
        {"type_version: -1\n", 4294967295u},
        {"type_version: 4294967296\n", 0},
        {"type_version: 0x10\n", 0},
        {"type_version:\ntype_version: 5\n", 0},
        {"type_version: 3\ntype_version: 5\n", 3},
        {"content_version: 1\n", 0},
        {"Type_version: 4\ntype_version\t: 12abc\n", 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(intern::get_type_version_from_manifest_file(manifest(c.text)), c.type_version);
    }
}

// The file holds type_id twice, with the other keys in between; a lookup of one key is not
// disturbed by lines of the others, and the first type_id wins.
TEST_F(ManifestFile, each_key_is_read_on_its_own) {
    const std::string &file = manifest(
        "type_id: raster\ncontent_version: 2.1\ntype_version: 4\ntype_id: vector\n");
    EXPECT_EQ(read_manifest_value(file, "type_id"), "raster");
    EXPECT_EQ(read_manifest_value(file, "content_version"), "2.1");
    EXPECT_EQ(read_manifest_value(file, "type_version"), "4");
    EXPECT_EQ(read_manifest_value(file, "other"), "");
}

TEST_F(ManifestFile, missing_file_gives_empty_text_and_0) {
    EXPECT_EQ(intern::get_content_version_from_manifest_file(dir + "/missing.mf"), "");
    EXPECT_EQ(intern::get_type_version_from_manifest_file(dir + "/missing.mf"), 0u);
    EXPECT_EQ(read_manifest_value(dir + "/missing.mf", "type_id"), "");
    // An empty path cannot be opened, so it takes the same way as a missing file.
    EXPECT_EQ(intern::get_content_version_from_manifest_file(""), "");
}

TEST_F(ManifestFile, directory_in_place_of_the_file_reads_as_missing) {
    // Opening a directory for reading succeeds; the first read fails.
    EXPECT_EQ(intern::get_content_version_from_manifest_file(dir), "");
    // No line is ever read, and the number for an absent value is 0.
    EXPECT_EQ(intern::get_type_version_from_manifest_file(dir), 0u);
}

}  // namespace
