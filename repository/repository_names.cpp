/*
 * Tests a name's length, then each byte, then its start and end, and reports the first rule it
 * breaks.
 */
#include "repository_names.h"

#include <cstring>

namespace ab_repository {

bool is_repository_name(const std::string &text, std::string *why) {
    auto refuse = [why](const char *reason) {
        if (why) *why = reason;
        return false;
    };
    if (text.empty() || text.size() > 200) return refuse("not 1 to 200 bytes long");
    for (char c : text) {
        // strchr also finds the terminating zero of its set, so without the '\0' test a zero byte
        // would pass.
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     (c != '\0' && std::strchr("._+~@-", c) != nullptr);
        if (!plain) return refuse("a byte outside A-Z a-z 0-9 . _ + ~ @ -");
    }
    if (text[0] == '.') return refuse("starts with \".\"");
    static const std::string staging = ".staging";
    // The length test keeps the subtraction from wrapping on shorter names.
    if (text.size() >= staging.size() &&
        text.compare(text.size() - staging.size(), staging.size(), staging) == 0)
        return refuse("ends in \".staging\"");
    return true;
}

}  // namespace ab_repository
