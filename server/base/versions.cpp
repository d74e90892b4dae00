/*
 * Orders content versions and builds on that order the test of whether a registration would be
 * offered a version.
 */
#include "base/versions.h"

#include <string.h>

namespace ab_server {

int compare_content_versions(const std::string &a, const std::string &b) {
    // Runs of digits compare as numbers: "1.10" is newer than "1.9", and "" is older than both.
    return strverscmp(a.c_str(), b.c_str());
}

bool is_offered(const std::string &version, const std::string &has,
                const std::set<std::string> *declined) {
    return compare_content_versions(version, has) > 0 &&
           (declined == nullptr || declined->count(version) == 0);
}

bool any_interested(const std::vector<interest> &interests, const std::string &version) {
    for (const interest &i : interests)
        if (is_offered(version, i.content_version, &i.declined)) return true;
    return false;
}

}  // namespace ab_server
