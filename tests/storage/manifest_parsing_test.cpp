// One manifest line parsed for a key, and the conversion of a type version
// value to a number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_storage.h"

namespace {

using asset_bundle_storage::parse_manifest_line;
using asset_bundle_storage::parse_type_version;

// One call of parse_manifest_line and what it must leave behind.
struct line_case {
    const char *line;  // as read, line feed included
    const char *key;
    // 0: key and colon found, value stored, perhaps empty. -2: the key is followed by a space, a
    // tab or the end of the text, but no colon comes after it. -1: the line does not start with
    // the key followed by a colon, a space, a tab or the end.
    int result;
    const char *value;  // nullptr: the value variable keeps what it held
};

// Makes control characters visible in a failure message: "a\tb\n" becomes "a(tab)b(LF)". Other
// bytes, those above 127 included, pass as they are.
std::string shown(const char *text) {
    std::string out;
    for (const char *c = text; *c != '\0'; ++c) {
        switch (*c) {
        case '\t': out += "(tab)"; break;
        case '\r': out += "(CR)"; break;
        case '\n': out += "(LF)"; break;
        case '\v': out += "(VT)"; break;
        case '\f': out += "(FF)"; break;
        default: out += *c;
        }
    }
    return out;
}

// After a space or tab behind the key, everything up to the first colon is passed over, even a
// '#': "content_version #note: bar" gives "bar". Later colons belong to the value, as in "1:2".
// The value ends at white space or '#'.
TEST(ManifestLine, key_separator_and_value_rules) {
    const line_case cases[] = {
        {"content_version: 1.2.3 # build\n", "content_version", 0, "1.2.3"},
        {"content_version:1.2.3\n", "content_version", 0, "1.2.3"},
        {"content_version\t:\t1.2.3\r\n", "content_version", 0, "1.2.3"},
        {"content_version foo: bar\n", "content_version", 0, "bar"},
        {"content_version #note: bar\n", "content_version", 0, "bar"},
        {"content_version:1:2\n", "content_version", 0, "1:2"},
        {"content_version:\n", "content_version", 0, ""},
        {"content_version:", "content_version", 0, ""},
        {"content_version:   \t\n", "content_version", 0, ""},
        {"content_version:#1\n", "content_version", 0, ""},
        {"content_version:1.2#3\n", "content_version", 0, "1.2"},
        {"content_version:1.2\v3\n", "content_version", 0, "1.2"},
        {"content_version:1.2\f3\n", "content_version", 0, "1.2"},
        {"content_version:1.2\r3\n", "content_version", 0, "1.2"},
        // Only spaces and tabs are skipped before the value.
        {"content_version:\f1.2\n", "content_version", 0, ""},
        {"content_version: 1.2.3", "content_version", 0, "1.2.3"},
        {"content_version: caf\xC3\xA9\xFF\n", "content_version", 0, "caf\xC3\xA9\xFF"},
        {"type_version: 7\n", "type_version", 0, "7"},
        {"type_id:vector tiles\n", "type_id", 0, "vector"},
        {"content_version 1.2.3\n", "content_version", -2, nullptr},
        {"content_version\t1.2.3\n", "content_version", -2, nullptr},
        {"content_version", "content_version", -2, nullptr},
        {" content_version: 1\n", "content_version", -1, nullptr},
        {"Content_Version: 1\n", "content_version", -1, nullptr},
        {"content_version=1\n", "content_version", -1, nullptr},
        {"#content_version: 1\n", "content_version", -1, nullptr},
        // A line feed or carriage return does not end the key.
        {"content_version\n", "content_version", -1, nullptr},
        {"content_version\r: 1\n", "content_version", -1, nullptr},
        {"content_versions: 1\n", "content_version", -1, nullptr},
        {"content_vers: 1\n", "content_version", -1, nullptr},
        {"type_version: 7\n", "content_version", -1, nullptr},
        {"type_id_x: a\n", "type_id", -1, nullptr},
        {"\n", "content_version", -1, nullptr},
        {"", "content_version", -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("line \"" + shown(c.line) + "\", key " + c.key);
        // The copy is writable and holds the line and its terminating null, nothing more, so
        // reading on past the null would leave the allocation.
        std::vector<char> line(c.line, c.line + std::char_traits<char>::length(c.line) + 1);
        // A marker that no case expects as a value, so a variable left alone can be told from one
        // set to "".
        std::string value = "unchanged";
        EXPECT_EQ(c.result, parse_manifest_line(line.data(), c.key, &value));
        EXPECT_EQ(value, c.value != nullptr ? c.value : "unchanged");
    }
}

// The digits may count up to 4294967295, whatever the sign; anything larger gives 0 and is not cut
// to its low 32 bits, or 2^64 + 1 would give 1. A minus sign then wraps within 32 bits:
// -4294967295 becomes 4294967296 - 4294967295 = 1.
TEST(TypeVersionValue, converts_like_strtoul_kept_to_32_bits) {
    // Leading zeros do not count towards the limit. The number ends at the first character that is
    // not a decimal digit, so "0x10" stops at the x and gives 0, and text without digits in front
    // gives 0 too.
    const struct {
        const char *value;
        uint32_t number;
    } cases[] = {
        {"7", 7},
        {"007", 7},
        {"+5", 5},
        {"12abc", 12},
        {"0x10", 0},
        {"0", 0},
        {"-0", 0},
        {"-1", 4294967295u},
        {"-4294967295", 1},
        {"4294967295", 4294967295u},
        {"+4294967295", 4294967295u},
        {"000000000004294967295", 4294967295u},
        {"4294967296", 0},
        {"-4294967296", 0},
        {"99999999999", 0},
        {"18446744073709551617", 0},  // 2^64 + 1: above 64 bits as well
        {"abc", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"+-5", 0},
        {"1.5", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("value \"") + c.value + "\"");
        EXPECT_EQ(parse_type_version(c.value), c.number);
    }
}

}  // namespace
