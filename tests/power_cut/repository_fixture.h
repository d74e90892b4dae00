// What the scenarios of repositories share, outside the test filesystem: a
// publisher's key pair and a trusted key directory holding its public key,
// and the published trees of a source folder.
#ifndef ASSET_BUNDLE_TESTS_POWER_CUT_REPOSITORY_FIXTURE_H
#define ASSET_BUNDLE_TESTS_POWER_CUT_REPOSITORY_FIXTURE_H

#include <string>

#include "publisher.h"

namespace power_cut {

struct publisher_keys {
    std::string key_file;   // PREFIX.key
    std::string keys_dir;   // a trusted key directory with PREFIX.pub
    std::string key_hex;    // the public key, as metadata names it
    bool make(const std::string &dir, std::string *why);
    // Publishes SOURCE into `out` in `format` (1, 2 or 3), signed now.
    bool publish(const std::string &source, const std::string &out, unsigned format,
                 std::string *why) const;
};

}  // namespace power_cut

#endif
