// The manifest file: one "key: value" per line, the first line that gives a
// key decides.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "asset_storage.h"

namespace asset_bundle_storage {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The C locale's white space, which ends a value.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Ends the candidate key at its first NUL, blank or ":" (overwritten with
// NUL) and returns that end; *separator receives the character it held.
char *end_key(char *line, char *separator) {
    char *end_of_key = line;
    while (*end_of_key != '\0' && !is_blank(*end_of_key) && *end_of_key != ':') ++end_of_key;
    *separator = *end_of_key;
    *end_of_key = '\0';
    return end_of_key;
}

// The value after a key that matched: 0 and *value, or -2 without a ":".
int take_value(char *end_of_key, char separator, std::string *value) {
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

struct fd_closer {
    int fd;
    ~fd_closer() { close(fd); }
};

// The values of `count` (1 or 2) distinct keys, each from the first line that gives
// it, with one reading of the file. values[i] stays "" when no line gives
// keys[i] or the file cannot be read.
//
// Lines are taken in pieces of at most 255 characters, exactly as fgets
// with a 256-byte buffer reads them; each piece is parsed as a line of its
// own. A read error ends the reading like the end of the file (a piece it
// cuts short is dropped, as fgets drops it). The reading stops as soon as
// every key has its value.
void read_manifest_values(const char *path, const char *const *keys, std::string *values,
                          size_t count) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fd_closer closer{fd};
    bool found[2] = {false, false};
    if (count > 2) return;
    size_t missing = count;
    char chunk[1024];
    char line[256];
    size_t line_length = 0;
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return;
        // At the end of the file a last piece without a line feed still counts.
        bool at_end = got == 0;
        if (at_end && line_length == 0) return;
        for (ssize_t i = 0; i < got || at_end; ++i) {
            if (!at_end) {
                char c = chunk[i];
                line[line_length++] = c;
                if (c != '\n' && line_length < sizeof line - 1) continue;
            }
            line[line_length] = '\0';
            line_length = 0;
            char separator;
            char *end_of_key = end_key(line, &separator);
            for (size_t k = 0; k < count; ++k) {
                if (found[k] || std::strcmp(line, keys[k]) != 0) continue;
                if (take_value(end_of_key, separator, &values[k]) == 0) {
                    found[k] = true;
                    --missing;
                }
                break;
            }
            if (missing == 0 || at_end) return;
        }
    }
}

}  // namespace

int parse_manifest_line(char *line, const char *key, std::string *value) {
    char separator;
    char *end_of_key = end_key(line, &separator);
    if (std::strcmp(line, key) != 0) return -1;
    return take_value(end_of_key, separator, value);
}

std::string read_manifest_value(const std::string &path, const char *key) {
    std::string value;
    read_manifest_values(path.c_str(), &key, &value, 1);
    return value;
}

manifest_versions read_manifest_versions(const std::string &path) {
    static const char *const keys[] = {"content_version", "type_version"};
    std::string values[2];
    read_manifest_values(path.c_str(), keys, values, 2);
    return {std::move(values[0]), parse_type_version(values[1])};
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
