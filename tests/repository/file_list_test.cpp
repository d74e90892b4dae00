/*
 * Drives check_file_list with the JSON listing of one small bundle version, as it stands and
 * altered in many ways. valid_list supplies the starting document, a test alters it, and check
 * announces the altered text with its own digest and size, so the verdict falls on the content.
 * Refusals are compared by a piece of the reason text as well as by the returned false, which
 * keeps a case from passing for an unrelated cause.
 */
#include "file_list.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "digest.h"
#include "link_chains.h"

namespace ar = ab_repository;
using nlohmann::json;

namespace {

// Size and digest are made up: check_file_list is given the listing and no file contents, so 64
// times 'd' passes as a well-formed digest. The mode is text holding octal digits, not a number.
json file(const std::string &path, uint64_t size = 4, const char *mode = "0644") {
    return {{"path", path},
            {"type", "file"},
            {"size", size},
            {"mode", mode},
            {"sha256", std::string(64, 'd')}};
}
json dir(const std::string &path) {
    return {{"path", path}, {"type", "directory"}};
}
// The target is relative to the directory that holds the link: "tiles/a.bin" in "current" starts
// at the root of the version, while in a link under tiles it would start at tiles.
json link_entry(const std::string &path, const std::string &target) {
    return {{"path", path}, {"type", "link"}, {"target", target}};
}

// Tests reach entries by position: 0 is the manifest, 1 the directory tiles, 2 tiles/a.bin, 3 the
// link current, and added entries start at 4. The files hold 40 + 1000 = 1040 bytes, a sum the
// limit tests count on.
json valid_list() {
    return {{"format", 1},
            {"bundle", "maps"},
            {"content_version", "1.0"},
            {"entries",
             {file("asset_bundle.mf", 40), dir("tiles"), file("tiles/a.bin", 1000, "0755"),
              link_entry("current", "tiles/a.bin")}}};
}

// Builds the reference from the very bytes it passes, so the size and digest comparison holds and
// only the content is judged. Without an out argument the parsed list goes into a local one and is
// dropped.
bool check(const std::string &bytes, const ar::content_limits &limits, std::string *why,
           ar::file_list *out = nullptr) {
    ar::file_list list;
    return ar::check_file_list(bytes, {ar::sha256_hex(bytes), bytes.size()}, "maps", "1.0", limits,
                               out ? out : &list, why);
}

struct list_case {
    const char *name;
    std::function<void(json &entries)> mutate;
    // A piece of the expected reason, looked up with find, so the wording around it may change.
    const char *refusal;
};

}  // namespace

TEST(FileList, valid_list_parses_and_writes_back_the_same) {
    std::string bytes = valid_list().dump();
    ar::file_list list;
    std::string why;
    ASSERT_TRUE(check(bytes, {}, &why, &list)) << why;
    ASSERT_EQ(list.entries.size(), 4u);
    // The text "0755" is read as octal, giving 493 and not 755.
    EXPECT_EQ(list.entries[2].mode, 0755u);
    EXPECT_EQ(list.entries[3].type, ar::entry_type::link);
    // The second writing is compared with the first, not with the input: written text must be
    // accepted and give the same text again, but it need not match the layout of the input.
    std::string again = ar::file_list_to_json(list);
    ar::file_list list_again;
    ASSERT_TRUE(check(again, {}, &why, &list_again)) << why;
    EXPECT_EQ(ar::file_list_to_json(list_again), again);
}

TEST(FileList, links_that_stay_inside_the_version_are_kept) {
    // Targets with ".." are fine as long as no step leaves the root: from tiles/deep,
    // "../../asset_bundle.mf" goes up to tiles, then to the root, then down to the manifest.
    // Others point at the root itself, pass through a second link, or leave tiles and enter it
    // again.
    const std::vector<std::vector<json>> trees = {
        {link_entry("up", "tiles/../asset_bundle.mf")},
        {link_entry("here", ".")},
        {link_entry("t", "tiles"), link_entry("via", "t/a.bin")},
        {dir("tiles/deep"), link_entry("tiles/deep/back", "../../asset_bundle.mf")},
        {link_entry("tiles/self_dir", "../tiles")},
    };
    for (const auto &extra : trees) {
        json doc = valid_list();
        for (const json &entry : extra) doc["entries"].push_back(entry);
        SCOPED_TRACE(doc["entries"].dump());
        std::string why;
        EXPECT_TRUE(check(doc.dump(), {}, &why)) << why;
    }
}

TEST(FileList, hostile_entries_are_refused) {
    // Several cases sit just past a rule: a component of 256 bytes against the 255 allowed, or the
    // mode 420, which is 0644 in decimal but is a number where text is required. A link in place
    // of the manifest is refused even though its target is a listed file.
    const std::vector<list_case> cases = {
        {"path climbs", [](json &e) { e.push_back(file("../x")); }, "\"..\" component"},
        {"path climbs inside", [](json &e) { e.push_back(file("tiles/../../x")); }, "\"..\""},
        {"path absolute", [](json &e) { e.push_back(file("/etc/passwd")); }, "absolute"},
        {"path empty", [](json &e) { e.push_back(file("")); }, "1 to 4095"},
        {"path with empty component", [](json &e) { e.push_back(file("tiles//b")); },
         "empty component"},
        {"path ending in a slash", [](json &e) { e.push_back(file("tiles/b/")); },
         "empty component"},
        {"path with dot", [](json &e) { e.push_back(file("./b")); }, "\".\""},
        {"path with newline", [](json &e) { e.push_back(file("b\nc")); }, "control byte"},
        {"component too long", [](json &e) { e.push_back(file(std::string(256, 'n'))); },
         "longer than 255"},
        {"path twice", [](json &e) { e.push_back(file("tiles/a.bin")); }, "listed twice"},
        {"file and directory of one name", [](json &e) { e.push_back(dir("tiles/a.bin")); },
         "listed twice"},
        {"parent not listed", [](json &e) { e.push_back(file("maps/b")); },
         "parent is not a listed directory"},
        {"parent is a file", [](json &e) { e.push_back(file("asset_bundle.mf/b")); },
         "parent is not a listed directory"},
        // A file written through a link to a directory could land anywhere.
        {"parent is a link",
         [](json &e) {
             e.push_back(link_entry("out", "tiles"));
             e.push_back(file("out/b"));
         },
         "parent is not a listed directory"},
        {"link climbs out", [](json &e) { e.push_back(link_entry("l", "../x")); },
         "out of the version"},
        {"link climbs out from below",
         [](json &e) { e.push_back(link_entry("tiles/l", "../../x")); }, "out of the version"},
        {"link absolute", [](json &e) { e.push_back(link_entry("l", "/etc/passwd")); }, "absolute"},
        // Textually p/q/b/../../.. stays inside; resolved, b is p/q and three
        // steps up leave the version.
        {"link escaping through another link",
         [](json &e) {
             e.push_back(dir("p"));
             e.push_back(dir("p/q"));
             e.push_back(link_entry("p/q/b", "."));
             e.push_back(link_entry("p/q/a", "b/../../.."));
         },
         "out of the version"},
        {"link through a link that climbs",
         [](json &e) {
             // Read as plain text, tiles/up/.. would be tiles. Resolved, tiles/up is already the
             // root of the version, and the last ".." climbs above it.
             e.push_back(link_entry("tiles/up", ".."));
             e.push_back(link_entry("l", "tiles/up/.."));
         },
         "out of the version"},
        {"link loop",
         [](json &e) {
             // Neither link ever ends at an entry, and the loop is reported through the same count
             // of followed links as an overlong chain.
             e.push_back(link_entry("x", "y"));
             e.push_back(link_entry("y", "x"));
         },
         "follows more than 40 links"},
        {"link to nothing", [](json &e) { e.push_back(link_entry("l", "tiles/none")); },
         "nothing listed"},
        {"link through a file", [](json &e) { e.push_back(link_entry("l", "asset_bundle.mf/x")); },
         "through a file"},
        {"link with empty target", [](json &e) { e.push_back(link_entry("l", "")); },
         "empty target"},
        {"link with control byte", [](json &e) { e.push_back(link_entry("l", "tiles\r")); },
         "control byte"},
        {"mode set-uid", [](json &e) { e.push_back(file("s", 4, "4755")); }, "mode"},
        {"mode world-writable", [](json &e) { e.push_back(file("s", 4, "0777")); }, "mode"},
        {"mode as number", [](json &e) { e[0]["mode"] = 420; }, "\"mode\""},
        {"directory with a mode", [](json &e) { e[1]["mode"] = "0755"; }, "unknown field"},
        {"unknown type",
         [](json &e) {
             e.push_back({{"path", "f"}, {"type", "fifo"}});
         },
         "fifo"},
        {"size negative", [](json &e) { e[0]["size"] = -4; }, "\"size\""},
        {"digest malformed", [](json &e) { e[0]["sha256"] = std::string(64, 'G'); }, "sha256"},
        {"digest missing", [](json &e) { e[0].erase("sha256"); }, "no field \"sha256\""},
        {"manifest missing", [](json &e) { e.erase(e.begin()); }, "no file asset_bundle.mf"},
        {"manifest a directory", [](json &e) { e[0] = dir("asset_bundle.mf"); },
         "no file asset_bundle.mf"},
        {"manifest a link", [](json &e) { e[0] = link_entry("asset_bundle.mf", "tiles/a.bin"); },
         "no file asset_bundle.mf"},
        {"entry not an object", [](json &e) { e.push_back("asset_bundle.mf"); }, "not an object"},
    };
    for (const list_case &c : cases) {
        SCOPED_TRACE(c.name);
        json doc = valid_list();
        c.mutate(doc["entries"]);
        std::string why;
        EXPECT_FALSE(check(doc.dump(), {}, &why));
        EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
}

TEST(FileList, list_must_be_the_announced_one_for_this_version) {
    const std::string bytes = valid_list().dump();
    // Describes the untouched list. Rows with changed content carry a reference of their own, so
    // size and digest agree and they are refused for what the text says; only "other bytes" pairs
    // this reference with text it does not describe.
    const ar::object_ref ref{ar::sha256_hex(bytes), bytes.size()};
    struct row {
        const char *name;
        std::string bytes;
        ar::object_ref ref;
        std::string bundle, version;
        const char *refusal;
    };
    json other_format = valid_list();
    other_format["format"] = 4;
    json extra = valid_list();
    extra["signed_by"] = "me";
    const std::string marked = "\xEF\xBB\xBF" + bytes;
    const std::vector<row> rows = {
        {"other bytes", bytes + " ", ref, "maps", "1.0", "size"},
        {"a byte order mark first",
         marked,
         {ar::sha256_hex(marked), marked.size()},
         "maps",
         "1.0",
         "byte-order mark"},
        {"same size, other digest",
         bytes,
         {std::string(64, '0'), bytes.size()},
         "maps",
         "1.0",
         "SHA-256"},
        {"list of another bundle", bytes, ref, "voice", "1.0", "not of voice 1.0"},
        {"list of another version", bytes, ref, "maps", "2.0", "not of maps 2.0"},
        {"unknown format",
         other_format.dump(),
         {ar::sha256_hex(other_format.dump()), other_format.dump().size()},
         "maps",
         "1.0",
         "unknown file list format 4"},
        {"unknown field",
         extra.dump(),
         {ar::sha256_hex(extra.dump()), extra.dump().size()},
         "maps",
         "1.0",
         "unknown field"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ar::file_list list;
        std::string why;
        EXPECT_FALSE(ar::check_file_list(r.bytes, r.ref, r.bundle, r.version, {}, &list, &why));
        EXPECT_NE(why.find(r.refusal), std::string::npos) << why;
    }
}

TEST(FileList, limits_bound_size_count_depth_and_total) {
    json deep = valid_list();
    // Makes 6 entries, a deepest path of 3 components (tiles/b/c) and 40 + 1000 + 4 = 1044 bytes,
    // each one more than a bound set below.
    deep["entries"].push_back(dir("tiles/b"));
    deep["entries"].push_back(file("tiles/b/c"));
    struct row {
        const char *name;
        ar::content_limits limits;
        const char *refusal;
    };
    // Each object tightens one bound and leaves the rest as they were, so a refusal belongs to
    // that bound.
    ar::content_limits small_list, few, shallow, little, little_stored;
    small_list.max_file_list_bytes = 100;
    few.max_entries = 5;
    shallow.max_depth = 2;
    little.max_bytes = 1043;  // one byte less than the files hold
    // A download stores every byte of its files.
    little_stored.max_stored_bytes = 1043;
    const std::vector<row> rows = {
        {"list larger than the bound", small_list, "larger than 100"},
        {"too many entries", few, "more than 5 entries"},
        {"too deep", shallow, "deeper than 2"},
        {"too many bytes", little, "more than 1043 bytes in all"},
        {"too many bytes to store", little_stored, "more than 1043 bytes in all"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string why;
        EXPECT_FALSE(check(deep.dump(), r.limits, &why));
        EXPECT_NE(why.find(r.refusal), std::string::npos) << why;
    }
    // A total equal to the bound is accepted.
    little.max_bytes = 1044;
    std::string why;
    EXPECT_TRUE(check(deep.dump(), little, &why)) << why;
    // The defaults are a device's: 4 GiB in all.
    json over_default = valid_list();
    // The manifest's 40 bytes count too: 4 GiB - 39 + 40 is one byte over the bound, and 4 GiB -
    // 40 + 40 below meets it exactly.
    over_default["entries"][2]["size"] = (uint64_t(4) << 30) - 39;
    EXPECT_FALSE(check(over_default.dump(), {}, &why));
    EXPECT_NE(why.find("more than 4294967296 bytes in all"), std::string::npos) << why;
    over_default["entries"][2]["size"] = (uint64_t(4) << 30) - 40;
    EXPECT_TRUE(check(over_default.dump(), {}, &why)) << why;
    json huge = valid_list();
    // Added in 64 bits, UINT64_MAX + 1000 wraps around to 999, which would look small, so a sum
    // that wraps must not slip under the bound.
    huge["entries"][0]["size"] = UINT64_MAX;
    EXPECT_FALSE(check(huge.dump(), {}, &why));
    EXPECT_NE(why.find("bytes in all"), std::string::npos) << why;
}

// The kernel follows 40 links in one path resolution: the list check
// takes what a staged copy can resolve and refuses the rest.
TEST(FileList, links_are_followed_as_far_as_the_kernel_follows_them) {
    for (const test_support::link_chain &chain : test_support::link_chains("tiles/a.bin")) {
        SCOPED_TRACE(chain.name);
        json doc = valid_list();
        for (const auto &[path, target] : chain.links)
            doc["entries"].push_back(link_entry(path, target));
        std::string why;
        EXPECT_EQ(check(doc.dump(), {}, &why), chain.resolves) << why;
        if (!chain.resolves) {
            // The reason must name the link where the chain starts, not one further along.
            EXPECT_NE(why.find("link \"" + chain.start + "\": follows more than 40 links"),
                      std::string::npos)
                << why;
        }
    }
}

TEST(FileList, links_that_cost_too_much_to_resolve_are_refused) {
    // A chain of 40 links, each target padded with 2,000 "." components:
    // every link is legal alone, but resolving them all takes 1.6 million
    // steps.
    json doc = valid_list();
    std::string padding;
    for (int i = 0; i < 2000; ++i) padding += "./";
    for (int i = 0; i < 40; ++i) {
        // Link l0 passes through l1 to l39 and ends at the manifest, 40 links in all, which the
        // link count still allows. At 2,000 steps per link, l0 costs 80,000 steps, l1 78,000 and
        // so on, a sum of 820 x 2,000 = 1.64 million.
        std::string next = i == 39 ? "asset_bundle.mf" : "l" + std::to_string(i + 1);
        doc["entries"].push_back(link_entry("l" + std::to_string(i), padding + next));
    }
    std::string why;
    EXPECT_FALSE(check(doc.dump(), {}, &why));
    EXPECT_NE(why.find("too long to resolve"), std::string::npos) << why;
    // Drops l0 to l19, at positions 4 to 23 behind the four entries of the valid list. The
    // remaining l20 to l39 need 210 x 2,000 = 420,000 steps.
    doc["entries"].erase(doc["entries"].begin() + 4, doc["entries"].begin() + 24);
    EXPECT_TRUE(check(doc.dump(), {}, &why)) << why;  // the last 20 links alone pass
}
