// The private /var of a fuzz target that touches the storage paths: entered
// in LLVMFuzzerInitialize, before anything runs; a target that cannot enter
// it stops rather than use the host's /var.
#ifndef ASSET_BUNDLE_FUZZ_FUZZ_PRIVATE_VAR_H
#define ASSET_BUNDLE_FUZZ_FUZZ_PRIVATE_VAR_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "private_var.h"

inline void enter_private_var_or_exit() {
    std::string error;
    if (!test_support::enter_private_var(&error)) {
        std::fprintf(stderr, "FATAL: %s\n", error.c_str());
        std::exit(1);
    }
}

#endif
