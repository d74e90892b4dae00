// The manifest file: one "key: value" per line, the first line that gives a
// key decides.
#include <cstdio>
#include <cstring>

#include "asset_storage.h"

namespace asset_bundle_storage {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The C locale's white space, which ends a value.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct file_closer {
    std::FILE *file;
    ~file_closer() { std::fclose(file); }
};

}  // namespace

int parse_manifest_line(char *line, const char *key, std::string *value) {
    char *end_of_key = line;
    while (*end_of_key != '\0' && !is_blank(*end_of_key) && *end_of_key != ':') ++end_of_key;
    char separator = *end_of_key;
    *end_of_key = '\0';
    if (std::strcmp(line, key) != 0) return -1;

    char *start;
    if (separator == ':') {
        start = end_of_key + 1;
    } else if (separator == '\0') {
        return -2;
    } else {
        char *colon = std::strchr(end_of_key + 1, ':');
        if (colon == nullptr) return -2;
        start = colon + 1;
    }
    while (is_blank(*start)) ++start;
    char *stop = start;
    while (*stop != '\0' && *stop != '#' && !is_space(*stop)) ++stop;
    *stop = '\0';
    value->assign(start);
    return 0;
}

std::string read_manifest_value(const std::string &path, const char *key) {
    std::string value;
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return value;
    file_closer closer{file};
    // Lines are read in pieces of at most 255 characters; each piece is
    // parsed as a line of its own. A read error ends the reading like the
    // end of the file.
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (parse_manifest_line(line, key, &value) == 0) break;
    }
    return value;
}

uint32_t parse_type_version(const std::string &value) {
    const char *at = value.c_str();
    bool negative = false;
    if (*at == '+' || *at == '-') {
        negative = *at == '-';
        ++at;
    }
    if (*at < '0' || *at > '9') return 0;
    // The magnitude first, refused above 32 bits, then the sign.
    uint64_t magnitude = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(*at - '0');
        if (magnitude > UINT32_MAX) return 0;
    }
    uint32_t number = static_cast<uint32_t>(magnitude);
    return negative ? static_cast<uint32_t>(0u - number) : number;
}

std::string content_version_from_manifest_file(const std::string &path) {
    return read_manifest_value(path, "content_version");
}

uint32_t type_version_from_manifest_file(const std::string &path) {
    return parse_type_version(read_manifest_value(path, "type_version"));
}

}  // namespace asset_bundle_storage
