// Which versions a cleanup for room may remove, and the free-space check
// with its reason. A storage area made by hand in a scratch directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "storage/storage_space.h"

namespace {

using ab_server::old_versions;
using ab_server::protected_versions;
using ab_server::removable_version;

struct bundle_case {
    const char *name;
    std::vector<std::string> versions;  // in versions/
    const char *active;                 // "" : none
    std::set<std::string> kept;
    std::vector<std::string> old;  // expected, in order
};

TEST(StorageSpace, old_versions_are_older_than_the_active_one_and_neither_previous_nor_kept) {
    // In the first case 1.3 is active and 1.2 is the one before it, so 1.0 and 1.1 are old and 2.0
    // is newer. In the third, version order is 1.2, 1.9, 1.10, 1.11; compared as text, 1.9 would
    // sort after the active 1.11 and be missed.
    const std::vector<bundle_case> cases = {
        {"the active one, the one before it and newer ones stay",
         {"1.0", "1.1", "1.2", "1.3", "2.0"}, "1.3", {}, {"1.0", "1.1"}},
        {"a kept version stays", {"1.0", "1.1", "1.2", "1.3"}, "1.3", {"1.0"}, {"1.1"}},
        {"versions compare as versions, not as text",
         {"1.9", "1.10", "1.11", "1.2"}, "1.11", {}, {"1.2", "1.9"}},
        {"nothing is old without an active version", {"1.0", "2.0"}, "", {}, {}},
        {"the active version alone", {"3.0"}, "3.0", {}, {}},
    };
    for (const bundle_case &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::scratch_dir area;
        // Another bundle of the same area keeps to its own active version.
        for (const char *v : {"0.1", "0.2", "0.3"})
            test_support::write_file(area / ("other/versions/" + std::string(v) + "/f"), v);
        // The target is relative, so it resolves from the directory that holds the link.
        ASSERT_EQ(symlink("versions/0.3", (area / "other/active").c_str()), 0);
        for (const std::string &v : c.versions)
            test_support::write_file(area / ("demo/versions/" + v + "/f"), v);
        // With an empty name no link is made at all, which is how a bundle without an active
        // version looks on disk.
        if (*c.active) {
            std::string target = "versions/" + std::string(c.active);
            ASSERT_EQ(symlink(target.c_str(), (area / "demo/active").c_str()), 0);
        }
        protected_versions kept;
        kept["demo"] = c.kept;
        // Of the other bundle, 0.3 is active and 0.2 comes before it, so 0.1 would be old. Keeping
        // it leaves nothing to remove there, and every result must then belong to "demo".
        kept["other"] = {"0.1"};
        std::vector<std::string> old;
        for (const removable_version &v : old_versions(area.path(), kept)) {
            EXPECT_EQ(v.bundle_name, "demo");
            EXPECT_EQ(v.asset_dir, area / "demo");
            old.push_back(v.content_version);
        }
        // Compares order as well as content: the oldest version comes first.
        EXPECT_EQ(old, c.old);
    }
}

TEST(StorageSpace, a_need_past_the_free_space_or_into_the_reserve_is_refused_with_its_reason) {
    test_support::scratch_dir area;
    std::string reason;
    // The second path does not exist yet, and the check must still give an answer for it. This
    // expects the scratch file system to have a few free kilobytes.
    EXPECT_TRUE(ab_server::space_suffices(area.path(), area / "not/made/yet", {4096, 4096}, 0,
                                          &reason))
        << reason;
    // More than a real disk has free, yet small enough that adding two of them, 2^63, still fits
    // in 64 bits.
    const uint64_t huge = uint64_t(1) << 62;
    // Each member of the need is made too large on its own, so neither can go unchecked behind the
    // other.
    for (ab_server::space_need need :
         {ab_server::space_need{huge, 0}, ab_server::space_need{0, huge}}) {
        EXPECT_FALSE(ab_server::space_suffices(area.path(), area.path(), need, 0, &reason));
        EXPECT_NE(reason.find("needs " + std::to_string(huge) + " byte(s)"), std::string::npos)
            << reason;
    }
    // Nothing is needed here; the reserve alone exceeds the free space, and the reason must name
    // the reserve.
    EXPECT_FALSE(ab_server::space_suffices(area.path(), area.path(), {0, 0}, huge, &reason));
    EXPECT_NE(reason.find("of which " + std::to_string(huge) + " byte(s) stay free"),
              std::string::npos)
        << reason;
}

}  // namespace
