// Content versions: their order, and the rules of interest that say whether
// a registration is offered a version. Used by every layer that compares
// versions (storage's pruning, the sources' newest version, the offers).
#ifndef ASSET_BUNDLE_SERVER_VERSIONS_H
#define ASSET_BUNDLE_SERVER_VERSIONS_H

#include <set>
#include <string>
#include <vector>

namespace ab_server {

// strverscmp order: negative, 0 or positive as a is older, equal or newer.
int compare_content_versions(const std::string &a, const std::string &b);

// What one registration has and has declined, for the check that looks for
// new versions.
struct interest {
    std::string content_version;  // "" : none
    std::set<std::string> declined;
};

// Whether a registration that has `has` and declined `declined` (may be
// null) is offered `version`: it is newer and was not declined.
bool is_offered(const std::string &version, const std::string &has,
                const std::set<std::string> *declined);

// Whether some registration of `interests` would be offered `version`.
bool any_interested(const std::vector<interest> &interests, const std::string &version);

}  // namespace ab_server

#endif
