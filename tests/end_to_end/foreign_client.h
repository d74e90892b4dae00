// A client of the server under another uid, for the tests of the access
// policy: the test process forks, and the child drops to the uid and groups
// before it connects.
#ifndef ASSET_BUNDLE_TESTS_E2E_FOREIGN_CLIENT_H
#define ASSET_BUNDLE_TESTS_E2E_FOREIGN_CLIENT_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

constexpr uid_t nobody = 65534;
constexpr gid_t socket_gid = 4242;  // groups that need no entry in /etc/group
constexpr gid_t other_gid = 4243;

// A client process under another uid. It does its steps, then an
// unregistration whose confirmation shows that the server has handled them,
// reports "offered" or "not offered" on one line, and stays connected until
// it is released, so that its registrations stand while the test looks.
struct foreign_client {
    pid_t pid = -1;
    int report = -1;
    int release = -1;

    struct steps {
        std::string register_name;  // none when empty
        int checks = 0;
        bool answer = false;  // waits for new content and answers 1 for it
    };

    foreign_client() = default;
    foreign_client(const foreign_client &) = delete;
    foreign_client &operator=(const foreign_client &) = delete;
    ~foreign_client();  // releases the child and waits for it

    void start(const std::string &socket_path, uid_t uid, const std::vector<gid_t> &groups,
               const steps &todo);
    // The child's line, once it has done its steps.
    std::string result();
};

}  // namespace e2e

#endif
