/*
 * Formats each message into one fixed buffer behind a UTC time and level prefix and writes it to
 * stderr; also escapes foreign text for such lines.
 */
#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

namespace ab_server {

namespace {

log_level current_level = LOG_INFO;

const char *level_name(log_level level) {
    switch (level) {
        case LOG_ERROR: return "error";
        case LOG_WARNING: return "warning";
        case LOG_INFO: return "info";
        case LOG_DEBUG: return "debug";
    }
    return "?";
}

}  // namespace

void log_set_level(log_level level) { current_level = level; }

// Higher numbers are more detailed: at LOG_WARNING (1), errors (0) pass and info (2) does not.
bool log_enabled(log_level level) { return level <= current_level; }

void log_msg(log_level level, const char *format, ...) {
    if (!log_enabled(level)) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    // The reentrant form, since the download thread logs as well as the loop.
    gmtime_r(&now.tv_sec, &parts);
    char line[2048];
    int head = snprintf(line, sizeof line,
                        "%02d:%02d:%02d.%03ld asset_bundle_api_server %s: ", parts.tm_hour,
                        parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000, level_name(level));
    if (head < 0) return;
    va_list args;
    va_start(args, format);
    // Gets only the room left after the prefix; a longer message is cut, not overrun.
    vsnprintf(line + head, sizeof line - static_cast<size_t>(head), format, args);
    va_end(args);
    // One write per line, so that lines from a restarted server stay whole.
    fprintf(stderr, "%s\n", line);
    fflush(stderr);
}

std::string log_quote(const std::string &text, size_t limit) {
    std::string out = "\"";
    size_t shown = 0;
    // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits.
    for (unsigned char c : text) {
        // The limit counts input bytes, not the longer escapes: with 80, a text of 100 bytes shows
        // 80, then "..." and "(100 bytes)", while one of exactly 80 is shown whole.
        if (shown++ == limit) {
            out += "...";
            break;
        }
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "\"";
    if (text.size() > limit) out += " (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace ab_server
