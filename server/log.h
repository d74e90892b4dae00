// Logging of the server: one line per event on stderr, with its level.
#ifndef ASSET_BUNDLE_SERVER_LOG_H
#define ASSET_BUNDLE_SERVER_LOG_H

#include <string>

namespace ab_server {

enum log_level { LOG_ERROR = 0, LOG_WARNING = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

// Lines above `level` are not written. LOG_INFO until changed.
void log_set_level(log_level level);
bool log_enabled(log_level level);

void log_msg(log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// `text` made printable for a log line: bytes below 0x20, 0x7F and above,
// '"' and '\\' become \xHH escapes; at most `limit` bytes are shown.
std::string log_quote(const std::string &text, size_t limit = 80);

}  // namespace ab_server

#endif
