// Parts of a test that run as another user.
#ifndef ASSET_BUNDLE_TESTS_SUPPORT_OTHER_USER_H
#define ASSET_BUNDLE_TESTS_SUPPORT_OTHER_USER_H

#include <sys/types.h>

namespace test_support {

// True when this process may take another uid (root, not a user namespace
// that maps only the caller): a child of it tries setuid(uid).
bool can_switch_users(uid_t uid = 65534);

}  // namespace test_support

#endif
