// A temporary directory for one test (make_temp_dir), removed with
// everything in it when the test ends.
#ifndef ASSET_BUNDLE_TESTS_SUPPORT_SCRATCH_DIR_H
#define ASSET_BUNDLE_TESTS_SUPPORT_SCRATCH_DIR_H

#include <string>

#include "private_var.h"

namespace test_support {

class scratch_dir {
public:
    scratch_dir() : path_(make_temp_dir("asset-bundle-test")) {}
    ~scratch_dir() { remove_tree(path_); }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole content of the file at `path` (empty when it cannot be read).
std::string read_file(const std::string &path);

}  // namespace test_support

#endif
