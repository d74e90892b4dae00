/*
 * Turns a text into a single word and back, one byte at a time. Either letter case of hex digits
 * is read, though encoding writes capitals.
 */
#include "base/percent_text.h"

#include <stdio.h>

namespace ab_server {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string percent_encode(const std::string &text) {
    std::string out;
    // Unsigned, so that a byte such as 0xC3 prints as "%C3" and not as a sign-extended
    // "%FFFFFFC3".
    for (unsigned char c : text) {
        if (c <= 0x20 || c == '%' || c >= 0x7F) {
            char esc[4];
            snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool percent_decode(const std::string &word, std::string *text) {
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out += word[i];
            continue;
        }
        // Both digits must lie inside the word: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
        // "%41" passes.
        if (i + 2 >= word.size()) return false;
        int hi = hex_value(word[i + 1]);
        int lo = hex_value(word[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    *text = out;
    return true;
}

}  // namespace ab_server
