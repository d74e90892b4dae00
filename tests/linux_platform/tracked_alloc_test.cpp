// The tracked allocator, debug handles, the text test and endpoint paths.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "peer.h"

namespace linux_platform_test {
namespace {

// Checks the allocation registry through its live count and its text report, and then three
// functions that need neither loop nor peer: debug handles, the set-text test and endpoint paths.
// The allocator tests compare with the count taken at their start, so blocks that are already live
// do not disturb the counts. The exact report texts do require that no other tracked block is
// live. These are plain tests without the runtime directory fixture, so the path test sets and
// unsets the environment variable itself.
const char *const api_file = "low/asset_bundle/asset_bundle_api";

std::string report() {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ab_alloc_report(out);
    // The stream has to be closed before `text` and `size` are read, as open_memstream settles
    // them only on a flush or close. The buffer then belongs to the caller and is released with
    // free.
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

TEST(linux_tracked_alloc, registry_follows_each_block_by_call_site) {
    size_t before = ab_alloc_live_count();
    auto *block = static_cast<unsigned char *>(slab_dcalloc(1, 1032, api_file, 41));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 1032; ++i) ASSERT_EQ(block[i], 0) << "zeroed at " << i;
    char *copy = slab_dstrdup("content/dir", api_file, 77);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "content/dir");
    EXPECT_EQ(ab_alloc_live_count(), before + 2);
    // One line per block: file, line of the allocating call, size. The copy counts 12 bytes, 11
    // characters and the terminating NUL.
    EXPECT_EQ(report(), "low/asset_bundle/asset_bundle_api:41 1032\n"
                        "low/asset_bundle/asset_bundle_api:77 12\n");
    EXPECT_EQ(ab_alloc_report(nullptr), before + 2) << "null: counts only";
    slab_cbcontext_free(block, api_file, 50);
    EXPECT_EQ(ab_alloc_live_count(), before + 1);
    slab_cbcontext_free(copy, api_file, 51);
    EXPECT_EQ(ab_alloc_live_count(), before);
    EXPECT_EQ(report(), "");
}

TEST(linux_tracked_alloc, edge_cases) {
    size_t before = ab_alloc_live_count();
    EXPECT_EQ(slab_dcalloc(SIZE_MAX / 2, 4, api_file, 1), nullptr) << "overflow";
    EXPECT_EQ(slab_dstrdup(nullptr, api_file, 2), nullptr);
    // A request for zero bytes still yields a block of its own, which has to be freed like any
    // other.
    void *empty = slab_dcalloc(0, 8, api_file, 3);
    EXPECT_NE(empty, nullptr);
    slab_cbcontext_free(empty, api_file, 4);
    slab_cbcontext_free(nullptr, api_file, 5);
    int not_ours = 0;
    slab_cbcontext_free(&not_ours, api_file, 6);  // left alone
    EXPECT_EQ(ab_alloc_live_count(), before);
}

TEST(linux_debug_handles, same_module_same_small_handle) {
    int a = debug_gethandle("asset_bundle_api");
    EXPECT_GE(a, 0);
    // Handles stay within 0 to 15; a null name gives a negative value instead.
    EXPECT_LT(a, 16);
    EXPECT_EQ(debug_gethandle("asset_bundle_api"), a);
    int b = debug_gethandle("other");
    EXPECT_GE(b, 0);
    EXPECT_NE(b, a);
    EXPECT_LT(debug_gethandle(nullptr), 0);
}

TEST(linux_text_test, null_and_empty_are_not_set) {
    struct row {
        const char *text;
        int set;
    };
    const row rows[] = {{nullptr, 0}, {"", 0}, {"x", 1}, {" ", 1}, {"1.0", 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.text ? std::string("\"") + r.text + "\"" : "null");
        // Compares truth values, since any nonzero result means set.
        EXPECT_EQ(cstr_is_set(r.text) != 0, r.set != 0);
    }
}

TEST(linux_endpoint_path, runtime_dir_from_environment_or_default) {
    char buf[108];
    unsetenv("ASSET_BUNDLE_RUNTIME_DIR");
    ASSERT_EQ(ab_endpoint_path("asset_bundle_api_server", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/run/asset_bundle/asset_bundle_api_server");
    // An empty variable counts as unset and gives the default directory.
    setenv("ASSET_BUNDLE_RUNTIME_DIR", "", 1);
    ASSERT_EQ(ab_endpoint_path("x", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/run/asset_bundle/x");
    setenv("ASSET_BUNDLE_RUNTIME_DIR", "/tmp/rt", 1);
    ASSERT_EQ(ab_endpoint_path("x", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/rt/x");
    EXPECT_EQ(ab_endpoint_path("", buf, sizeof buf), -EINVAL);
    EXPECT_EQ(ab_endpoint_path(nullptr, buf, sizeof buf), -EINVAL);
    EXPECT_EQ(ab_endpoint_path("a/b", buf, sizeof buf), -EINVAL);
    // "/tmp/rt/x" needs 10 bytes with its NUL, and the buffer is said to have 8.
    EXPECT_EQ(ab_endpoint_path("x", buf, 8), -ENAMETOOLONG) << "buffer too small";
    char big[512];
    // The buffer of 512 would do, but "/tmp/rt/" and 100 characters make 108, and the NUL no
    // longer fits the 108 bytes of sun_path.
    EXPECT_EQ(ab_endpoint_path(std::string(100, 'e').c_str(), big, sizeof big), -ENAMETOOLONG)
        << "longer than a sockaddr_un holds";
    unsetenv("ASSET_BUNDLE_RUNTIME_DIR");
}

}  // namespace
}  // namespace linux_platform_test
