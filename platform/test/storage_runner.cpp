// ab_test_run_with_storage (test_platform_c.h): a test function in a child
// process whose private /var holds the test's own directories at the
// library's storage areas.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_bundle/test_platform_c.h"
#include "private_namespace.h"

namespace {

const char *const who = "ab_test_run_with_storage";

// Errors with which a system refuses a private namespace (or a mount in it)
// to this process, rather than a fault of the test's.
bool is_refusal(int error) {
    switch (error) {
    case EPERM:
    case EACCES:
    case EINVAL:  // also: a process with threads (as under qemu-user) may not unshare a user namespace
    case ENOSPC:  // user.max_user_namespaces is 0
    case ENOSYS:
    case EUSERS:
        return true;
    }
    return false;
}

// mkdir -p inside the private tmpfs.
bool make_directories(const std::string &path) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

// Mounts `dir` over the storage area; a null dir leaves the area absent.
bool mount_area(const char *dir, bool internal_storage) {
    if (dir == nullptr) return true;
    std::string area = asset_bundle_intern::get_assets_base_dir(internal_storage);
    if (!make_directories(area) || mount(dir, area.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        std::fprintf(stderr, "%s: cannot mount %s over %s: %s\n", who, dir, area.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

int run_in_child(const char *internal_dir, const char *var_dir, ab_test_fn test, void *context) {
    char why[4200];
    int entered = private_namespace::enter_private_var(why, sizeof why);
    if (entered != 0) {
        bool refused = is_refusal(-entered);
        std::fprintf(stderr, "%s: %s%s\n", who, refused ? "skipped: " : "", why);
        return refused ? AB_TEST_SKIPPED : AB_TEST_SETUP_FAILED;
    }
    if (!mount_area(internal_dir, true) || !mount_area(var_dir, false)) return AB_TEST_SETUP_FAILED;
    int result = test(context);
    return result == 0 ? AB_TEST_PASSED : AB_TEST_FAILED;
}

}  // namespace

extern "C" int ab_test_run_with_storage(const char *internal_dir, const char *var_dir,
                                        ab_test_fn test, void *context) {
    if (test == nullptr) {
        std::fprintf(stderr, "%s: no test function\n", who);
        return AB_TEST_SETUP_FAILED;
    }
    // Whatever the caller has buffered is written once, not once more by the child.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "%s: fork: %s\n", who, std::strerror(errno));
        return AB_TEST_SETUP_FAILED;
    }
    if (child == 0) {
        int code = run_in_child(internal_dir, var_dir, test, context);
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "%s: waitpid: %s\n", who, std::strerror(errno));
            return AB_TEST_SETUP_FAILED;
        }
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "%s: the test died of signal %d (%s)\n", who, WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
        return AB_TEST_FAILED;
    }
    int code = WEXITSTATUS(status);
    if (code == AB_TEST_PASSED || code == AB_TEST_SKIPPED || code == AB_TEST_SETUP_FAILED)
        return code;
    return AB_TEST_FAILED;
}
