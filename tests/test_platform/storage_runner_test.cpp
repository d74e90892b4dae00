// ab_test_run_with_storage: the queries answer from the test's own
// directories at the library's fixed paths; what the test function returns,
// or how it dies, is the result.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/test_platform_c.h"
#include "private_var.h"

namespace {

// Runs in the child: every mismatch is printed and fails the test.
struct expectation {
    // Mismatches so far. The test function returns this count, so 0 means passed and anything else
    // failed.
    int failures = 0;
    // Prints instead of using EXPECT_EQ, since a gtest failure recorded in the child's memory
    // would not reach the parent. It goes on after a mismatch, so one run shows them all.
    void equal(const std::string &expected, const std::string &actual, const char *what) {
        if (expected == actual) return;
        std::fprintf(stderr, "%s: expected \"%s\", got \"%s\"\n", what, expected.c_str(),
                     actual.c_str());
        ++failures;
    }
};

// Folds the outcome of a query into one string, so that equal() can compare both kinds: the text
// for status 0, otherwise "status 1" and the like. The text is copied before it is freed, and it
// is not read when the query failed.
std::string answer(int (*query)(const char *, uint32_t, char **), const char *name,
                   uint32_t type_version) {
    char *text = nullptr;
    int status = query(name, type_version, &text);
    std::string result = status == 0 ? std::string(text) : "status " + std::to_string(status);
    asset_bundle_free(text);
    return result;
}

class StorageRunner : public testing::Test {
protected:
    // Members are initialized in the order of their declaration, so `layout` has to stay above the
    // two paths built from it.
    std::string layout = test_support::make_temp_dir("storage-runner");
    std::string internal = layout + "/internal";
    std::string var = layout + "/var";
    void TearDown() override { test_support::remove_tree(layout); }
    // Lays out one bundle below `area`. Nothing else creates these directories, so it depends on
    // write_file() making the missing ones; the empty file is there only to bring `active` into
    // being.
    void bundle(const std::string &area, const std::string &name, const std::string &manifest) {
        test_support::write_file(area + "/" + name + "/asset_bundle.mf", manifest);
        test_support::write_file(area + "/" + name + "/active/file", "");
    }
    // Notes a refused namespace in the fixture, where SKIP_WHEN_REFUSED() finds it after the call.
    int run(const char *internal_dir, const char *var_dir, ab_test_fn test, void *context) {
        int result = ab_test_run_with_storage(internal_dir, var_dir, test, context);
        if (result == AB_TEST_SKIPPED) skipped = true;
        return result;
    }
    bool skipped = false;
};

// A macro and not a function, because GTEST_SKIP() returns from the function it stands in, which
// has to be the test body. Use it after run() and before looking at the result.
#define SKIP_WHEN_REFUSED()                                                             \
    if (skipped) GTEST_SKIP() << "this system allows no private namespace (stderr says why)"

TEST_F(StorageRunner, queries_answer_from_the_tests_layout_at_the_fixed_paths) {
    bundle(internal, "maps", "content_version: 7.1\ntype_version: 3\n");
    bundle(var, "maps", "content_version: 6.0\ntype_version: 2\n");
    bundle(var, "roads", "content_version: 1.0\ntype_version: 3\n");
    // The lambda captures nothing, as it has to convert to a plain function pointer. For maps,
    // type version 3 is found in the internal area, while 2 matches only the copy in /var. roads
    // exists only in /var, and rivers nowhere, which gives status 1.
    int result = run(internal.c_str(), var.c_str(), [](void *) {
        expectation e;
        e.equal("/var/VodeviviVevazoda/VELKO/asset_bundle/maps/active",
                answer(asset_bundle_get_active_content_dir, "maps", 3), "maps 3");
        e.equal("7.1", answer(asset_bundle_get_active_content_version, "maps", 3), "maps 3");
        e.equal("/var/asset_bundle/maps/active",
                answer(asset_bundle_get_active_content_dir, "maps", 2), "maps 2");
        e.equal("1.0", answer(asset_bundle_get_active_content_version, "roads", 3), "roads");
        e.equal("status 1", answer(asset_bundle_get_active_content_dir, "rivers", 3), "rivers");
        // What the test writes there lands in its own directory.
        std::ofstream("/var/asset_bundle/written-inside") << "x";
        return e.failures;
    }, nullptr);
    SKIP_WHEN_REFUSED();
    EXPECT_EQ(AB_TEST_PASSED, result);
    EXPECT_EQ(0, access((var + "/written-inside").c_str(), F_OK));
}

TEST_F(StorageRunner, an_area_without_a_directory_is_absent) {
    bundle(var, "maps", "content_version: 6.0\ntype_version: 3\n");
    int result = run(nullptr, var.c_str(), [](void *) {
        expectation e;
        e.equal("/var/asset_bundle/maps/active",
                answer(asset_bundle_get_active_content_dir, "maps", 3), "maps");
        // Looks at the parent directory, so that an empty area left at the path would fail the
        // test too.
        if (access("/var/VodeviviVevazoda", F_OK) == 0) ++e.failures;
        return e.failures;
    }, nullptr);
    SKIP_WHEN_REFUSED();
    EXPECT_EQ(AB_TEST_PASSED, result);
}

TEST_F(StorageRunner, the_tests_result_or_its_death_is_the_result) {
    struct outcome {
        const char *what;
        ab_test_fn test;
        int expected;
    };
    const outcome outcomes[] = {
        {"returns 0", [](void *) { return 0; }, AB_TEST_PASSED},
        {"returns 3", [](void *) { return 3; }, AB_TEST_FAILED},
        {"returns 77, not a skip", [](void *) { return AB_TEST_SKIPPED; }, AB_TEST_FAILED},
        {"aborts", [](void *) -> int { std::abort(); }, AB_TEST_FAILED},
        {"reads its context", [](void *context) { return *static_cast<int *>(context) - 42; },
         AB_TEST_PASSED},
    };
    // The last case subtracts 42 from this, so it returns 0 and passes only if the child reads the
    // caller's value through the pointer.
    int context = 42;
    for (const outcome &o : outcomes) {
        SCOPED_TRACE(o.what);
        int result = run(nullptr, nullptr, o.test, &context);
        SKIP_WHEN_REFUSED();
        EXPECT_EQ(o.expected, result);
    }
}

TEST_F(StorageRunner, a_directory_that_cannot_be_mounted_fails_the_setup) {
    std::string missing = layout + "/missing";
    int result = run(missing.c_str(), nullptr, [](void *) { return 0; }, nullptr);
    SKIP_WHEN_REFUSED();
    EXPECT_EQ(AB_TEST_SETUP_FAILED, result);
    // A null test function is a setup failure as well. The call bypasses run(), as the skip has
    // been dealt with above.
    EXPECT_EQ(AB_TEST_SETUP_FAILED, ab_test_run_with_storage(nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
