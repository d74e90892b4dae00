// main() of the test programs that need the fixed storage paths: enters the
// private /var first, and fails loudly when it cannot.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "private_var.h"

int main(int argc, char **argv) {
    bool listing_only = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing_only = true;
    std::string error;
    if (!listing_only && !test_support::enter_private_var(&error)) {
        std::fprintf(stderr, "FATAL: %s\n", error.c_str());
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
