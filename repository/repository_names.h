// Bundle names and content versions in a repository. They end up in paths
// and log lines on the device, so the format allows only a plain set that
// every rule of the server's (bundle names, source versions) accepts too.
#ifndef ASSET_BUNDLE_REPOSITORY_NAMES_H
#define ASSET_BUNDLE_REPOSITORY_NAMES_H

#include <string>

namespace ab_repository {

// 1 to 200 bytes of A-Z a-z 0-9 and . _ + ~ @ -, not starting with "." and
// not ending in ".staging". On false, *why says what is wrong.
bool is_repository_name(const std::string &text, std::string *why);

}  // namespace ab_repository

#endif
