/*
 * Checks names, versions and URLs byte by byte before they are used. Each check returns false at
 * the first rule broken and puts the reason in *why, so the order of the tests decides which
 * reason is told.
 */
#include "base/names.h"

#include <string.h>

namespace ab_server {

namespace {

bool fail(std::string *why, const char *text) {
    if (why != nullptr) *why = text;
    return false;
}

}  // namespace

const char white_space[] = " \t\n\v\f\r";

bool ends_with(const std::string &text, const std::string &tail) {
    // The size test must come first: with a longer tail the subtraction would wrap around.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_valid_bundle_name(const std::string &name, std::string *why) {
    if (name.empty()) return fail(why, "empty");
    if (name.size() > 255) return fail(why, "longer than 255 bytes");
    if (name == "." || name == "..") return fail(why, "\".\" or \"..\"");
    // Taken as unsigned, bytes from 0x80 up pass, as in UTF-8 names; as negative chars they would
    // count as control characters.
    for (unsigned char c : name) {
        if (c == '/') return fail(why, "holds \"/\"");
        if (c < 0x20 || c == 0x7F) return fail(why, "holds a control character");
    }
    return true;
}

bool is_valid_source_version(const std::string &version, std::string *why) {
    if (version.empty()) return fail(why, "empty");
    if (version.size() > 200) return fail(why, "longer than 200 characters");
    for (unsigned char c : version) {
        // strchr also finds the terminating NUL, so a zero byte is kept out here and refused below
        // as a control character.
        if (c != 0 && strchr(white_space, c) != nullptr) return fail(why, "holds white space");
        if (c == '#') return fail(why, "holds \"#\"");
        if (c == '/') return fail(why, "holds \"/\"");
        if (c < 0x20 || c == 0x7F) return fail(why, "holds a control character");
    }
    if (version[0] == '.') return fail(why, "starts with \".\"");
    if (ends_with(version, ".staging")) return fail(why, "ends in \".staging\"");
    return true;
}

bool is_https_url(const std::string &url, std::string *why) {
    const std::string scheme = "https://";
    // Unlike in the checks above, `why` must not be null here.
    if (url.compare(0, scheme.size(), scheme) != 0)
        return *why = "does not start with https://", false;
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F) return *why = "holds white space or a control character", false;
    size_t host_end = url.find('/', scheme.size());
    std::string host =
        url.substr(scheme.size(),
                   host_end == std::string::npos ? std::string::npos : host_end - scheme.size());
    if (host.empty() || host[0] == ':') return *why = "names no host", false;
    if (host.find('@') != std::string::npos) return *why = "holds a user name", false;
    if (url.find_first_of("?#") != std::string::npos)
        return *why = "holds a query or a fragment", false;
    return true;
}

}  // namespace ab_server
