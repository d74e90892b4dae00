// A private /var for a process: a private mount namespace (and, for a caller
// that is not root, a user namespace in which it is root) with an empty
// tmpfs over /var. The test platform's storage runner and the project's own
// tests (tests/support) enter it; the machine's /var is never seen or
// changed. Not installed.
#ifndef ASSET_BUNDLE_PLATFORM_TEST_PRIVATE_NAMESPACE_H
#define ASSET_BUNDLE_PLATFORM_TEST_PRIVATE_NAMESPACE_H

#include <cstddef>

namespace private_namespace {

// Enters it; the process must have one thread. 0, or a negative errno value
// with the failed step, its reason and a hint in `why` (a line of text).
int enter_private_var(char *why, size_t size);

}  // namespace private_namespace

#endif
