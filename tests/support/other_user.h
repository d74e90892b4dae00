// Running a program of the build as another user (uid 65534, say), who may
// not reach the build tree: in a clone inside a private folder (mode 0700,
// as mktemp -d makes it) it cannot even start the program.
#ifndef ASSET_BUNDLE_TESTS_SUPPORT_OTHER_USER_H
#define ASSET_BUNDLE_TESTS_SUPPORT_OTHER_USER_H

#include <sys/types.h>

#include <string>

#include "child_process.h"

namespace test_support {

// True when this process may take another uid (root, not a user namespace
// that maps only the caller): a child of it tries setuid(uid).
bool can_switch_users(uid_t uid = 65534);

// A copy of a program with the shared libraries it loads from outside the
// system's directories (those of the build), in a directory of mode 0755
// under /tmp that every user can reach. Removed with the object.
class program_copy {
public:
    explicit program_copy(const std::string &program);
    ~program_copy();
    program_copy(const program_copy &) = delete;
    program_copy &operator=(const program_copy &) = delete;

    // False when the copy could not be made; why() says what failed.
    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    // The copy of the program, and what its environment needs so that it
    // loads the copies of the libraries.
    const std::string &path() const { return path_; }
    environment env() const { return {{"LD_LIBRARY_PATH", dir_}}; }

private:
    std::string dir_, path_, why_;
};

}  // namespace test_support

#endif
