// Chains of links at the kernel's limit of 40 links in one path
// resolution, for the publisher, the device's file list check and staging
// alike: each must take 40 and refuse 41.
#ifndef ASSET_BUNDLE_TESTS_LINK_CHAINS_H
#define ASSET_BUNDLE_TESTS_LINK_CHAINS_H

#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct link_chain {
    std::string name;
    // Links to plant at the top of a version: path, target.
    std::vector<std::pair<std::string, std::string>> links;
    std::string start;  // the link whose resolution follows them all
    bool resolves;      // at most 40 links on the way
};

// Chains that end at `file` ("DIR/NAME", a file of the version): 40 and
// 41 links in a row, and 40 and 41 links where all but the first are
// directory links on the way to DIR.
std::vector<link_chain> link_chains(const std::string &file);

}  // namespace test_support

#endif
