/*
 * Keeps the table of the settable limits on a version's content and turns text into their values.
 * A caller finds a setting by its key and passes it to set_content_limit, which writes through the
 * setting's member pointer, so no code here depends on which limit it is.
 */
#include "content_limits.h"

#include <algorithm>

namespace ab_repository {

std::string too_many_links_reason() {
    return "follows more than " + std::to_string(max_links_in_a_path) +
           " links (a loop, or longer than the kernel resolves)";
}

uint64_t max_listed_bytes(const content_limits &limits) {
    return std::min(limits.max_bytes, limits.max_stored_bytes);
}

const std::vector<content_limit_setting> &content_limit_settings() {
    // Built once and kept until the program ends, so the pointers find_content_limit returns stay
    // valid.
    static const std::vector<content_limit_setting> settings = {
        {"content_max_depth", "--content-max-depth", "directory levels a version may have",
         &content_limits::max_depth, 256},
        {"content_max_entries", "--content-max-entries",
         "files, directories and links a version may have", &content_limits::max_entries,
         uint64_t(1) << 40},
        {"content_max_bytes", "--content-max-bytes",
         "bytes the files of a version may have, holes counted", &content_limits::max_bytes,
         uint64_t(1) << 50},
        {"content_max_stored_bytes", "--content-max-stored-bytes",
         "bytes of data a version's copy may store, holes not counted",
         &content_limits::max_stored_bytes, uint64_t(1) << 50},
    };
    return settings;
}

const content_limit_setting *find_content_limit(const std::string &key) {
    for (const content_limit_setting &s : content_limit_settings())
        if (key == s.key) return &s;
    return nullptr;
}

bool set_content_limit(const content_limit_setting &setting, const std::string &text,
                       content_limits *limits, std::string *why) {
    uint64_t value = 0;
    bool ok = !text.empty();
    for (char c : text) {
        if (!ok) break;
        uint64_t digit = uint64_t(c - '0');
        // Tested before the multiplication, so an accepted value never wraps. With a max of 256,
        // "256" passes since (256 - 6) / 10 is 25, and "257" fails since (256 - 7) / 10 is 24.
        ok = c >= '0' && c <= '9' && value <= (setting.max - digit) / 10;
        value = value * 10 + digit;
    }
    // Zero is refused here, while leading zeros are allowed. *limits is untouched on failure.
    if (!ok || value == 0) {
        if (why) *why = "needs a number from 1 to " + std::to_string(setting.max);
        return false;
    }
    limits->*setting.field = value;
    return true;
}

}  // namespace ab_repository
