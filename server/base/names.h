// The texts from outside that end up in paths: bundle names (from the
// applications), content versions (from the content source) and the URL
// of the HTTPS source (from the settings).
#ifndef ASSET_BUNDLE_SERVER_NAMES_H
#define ASSET_BUNDLE_SERVER_NAMES_H

#include <string>

namespace ab_server {

// 1 to 255 bytes, no "/", not "." or "..", no byte below 0x20 and no 0x7F.
// On false, *why (when not null) says what is wrong.
bool is_valid_bundle_name(const std::string &name, std::string *why);

// A content version that the content source may offer: 1 to 200 bytes, no
// white space and no "#" (the manifest could not state it), no "/", not
// starting with "." and not ending in ".staging" (the server's own names
// in versions/).
bool is_valid_source_version(const std::string &version, std::string *why);

// True when `url` is https://HOST[:PORT][/PATH] with no white space or
// control characters, user name, query or fragment; *why says what is
// wrong otherwise.
bool is_https_url(const std::string &url, std::string *why);

// The white space of the C locale.
extern const char white_space[];

bool ends_with(const std::string &text, const std::string &tail);

}  // namespace ab_server

#endif
