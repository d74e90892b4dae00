// A unit test links the test platform and no other platform library: with
// the Linux platform in the same process, each of the library's platform
// calls would go to whichever of the two the dynamic linker found first, and
// the test would check the wrong one. The test platform refuses to run then.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void refuse_a_second_platform() {
    if (dlsym(RTLD_DEFAULT, "ab_loop_get_fd") == nullptr) return;
    std::fputs(
        "libasset_bundle_test_platform: the Linux platform (libasset_bundle_linux_platform) is "
        "linked into this program too. A unit test links only the test platform: "
        "pkg-config asset_bundle_test_platform, or asset_bundle::test_platform (and "
        "asset_bundle_core / asset_bundle::core for the application's own libraries).\n",
        stderr);
    std::abort();
}

}  // namespace
