// A call into the library before any library's initializer has run, as a
// call from another library's constructor that runs first would be: the
// table is made on first use, so the call finds it.
#include <gtest/gtest.h>

#include "asset_bundle/asset_bundle.h"

namespace {

int register_result = -100;
int registered_result = -100;

asset_bundle_activation ignore(const char *, const char *, const char *, bool, const char *,
                               void *) {
    return 0;
}

void call_before_every_initializer() {
    register_result = asset_bundle_register("early", nullptr, "1", 1, 0, ignore, nullptr);
    registered_result = asset_bundle_registered("early");
}

// The dynamic loader runs an executable's pre-initializers before the
// initializers of every shared library it loads.
__attribute__((section(".preinit_array"), used)) void (*const early_call)() =
    call_before_every_initializer;

TEST(FirstUse, call_before_the_library_initializers_finds_the_table) {
    EXPECT_EQ(register_result, 0);
    EXPECT_EQ(registered_result, 1);
    EXPECT_EQ(asset_bundle_registered("early"), 1);
    EXPECT_EQ(asset_bundle_registered("other"), 0);
}

}  // namespace
