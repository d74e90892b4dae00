// Logging of the server: one line per event on stderr, with its level.
#ifndef ASSET_BUNDLE_SERVER_LOG_H
#define ASSET_BUNDLE_SERVER_LOG_H

#include <cstdint>
#include <string>

namespace ab_server {

enum log_level { LOG_ERROR = 0, LOG_WARNING = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

// Lines above `level` are not written. LOG_INFO until changed; any thread.
void log_set_level(log_level level);
bool log_enabled(log_level level);

// The log lines that one client causes are rate-limited: a burst of
// `log_burst_lines`, then `log_lines_per_second`. Each connection has a
// budget; while a log_charge for it lives, the lines of this thread are
// counted against it, and lines past the budget are dropped and counted.
// Once the budget allows lines again, one line tells how many were dropped.
constexpr unsigned log_burst_lines = 200;
constexpr unsigned log_lines_per_second = 20;

struct log_budget {
    double tokens = log_burst_lines;
    int64_t refilled_ms = -1;  // monotonic; -1: never used
    uint64_t dropped = 0;      // lines dropped since the last report
};

class log_charge {
public:
    explicit log_charge(log_budget *budget);
    ~log_charge();
    log_charge(const log_charge &) = delete;
    log_charge &operator=(const log_charge &) = delete;

private:
    log_budget *previous_;
};

// A log_charge(nullptr) lets lines through whatever the budget.
// Writes the count of dropped lines of a budget that goes away, if any.
void log_report_dropped(log_budget &budget, const char *whose);

void log_msg(log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// While a log_watch lives, the warnings and errors of this thread (its text,
// without time and level, also those past the budget) are handed to
// `observer` as well: the status endpoint shows them as a bundle's last error.
using log_observer = void (*)(log_level level, const std::string &text, void *ctx);
class log_watch {
public:
    log_watch(log_observer observer, void *ctx);
    ~log_watch();
    log_watch(const log_watch &) = delete;
    log_watch &operator=(const log_watch &) = delete;

private:
    log_observer previous_;
    void *previous_ctx_;
};

// `text` made printable for a log line: bytes below 0x20, 0x7F and above,
// '"' and '\\' become \xHH escapes; at most `limit` bytes are shown.
std::string log_quote(const std::string &text, size_t limit = 80);

}  // namespace ab_server

#endif
