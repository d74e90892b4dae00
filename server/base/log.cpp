/*
 * Writes printf-style lines to stderr, stamped with UTC time and level. log_msg first hands
 * warnings and errors to the thread's observer, then tests the level, then takes a token from the
 * budget charged to the thread, and write_line does the output. The level is an atomic shared by
 * the threads; budget and observer are thread-local pointers which log_charge and log_watch set
 * and put back, so these objects must end on the thread that made them, in reverse order.
 */
#include "base/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <atomic>

#include "base/clock.h"

namespace ab_server {

namespace {

// Set on the loop (at start and by a reload), read by every thread.
std::atomic<log_level> current_level{LOG_INFO};

// The budget that this thread's lines are charged to; the staging worker
// has one of its own.
thread_local log_budget *charged = nullptr;
thread_local log_observer observer = nullptr;
thread_local void *observer_ctx = nullptr;

void write_line(log_level level, const char *format, va_list args);

// Goes straight to write_line, past level, observer and budget, so that report_dropped can run
// inside take_token without costing a token or recursing.
void write_linef(log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void write_linef(log_level level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_line(level, format, args);
    va_end(args);
}

void report_dropped(log_budget &budget, const char *whose) {
    if (budget.dropped == 0) return;
    write_linef(LOG_WARNING, "%llu log line(s) caused by %s were dropped",
                static_cast<unsigned long long>(budget.dropped), whose);
    budget.dropped = 0;
}

// True when the charged budget (if any) lets one more line through.
bool take_token(log_budget &budget) {
    int64_t now = monotonic_ms();
    // A budget never used keeps its full burst. Later, 50 ms add one token (50 * 20 / 1000);
    // fractions stay in the double, so short gaps add up.
    if (budget.refilled_ms >= 0) {
        budget.tokens +=
            static_cast<double>(now - budget.refilled_ms) * log_lines_per_second / 1000.0;
        if (budget.tokens > log_burst_lines) budget.tokens = log_burst_lines;
    }
    budget.refilled_ms = now;
    if (budget.tokens < 1.0) {
        ++budget.dropped;
        return false;
    }
    budget.tokens -= 1.0;
    // Reached only when a line gets through, so a run of drops ends in one report, written ahead
    // of that line.
    report_dropped(budget, "this client");
    return true;
}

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

void log_set_level(log_level level) { current_level.store(level, std::memory_order_relaxed); }

bool log_enabled(log_level level) {
    return level <= current_level.load(std::memory_order_relaxed);
}

log_charge::log_charge(log_budget *budget) : previous_(charged) { charged = budget; }

log_charge::~log_charge() { charged = previous_; }

void log_report_dropped(log_budget &budget, const char *whose) { report_dropped(budget, whose); }

log_watch::log_watch(log_observer watcher, void *ctx)
    : previous_(observer), previous_ctx_(observer_ctx) {
    observer = watcher;
    observer_ctx = ctx;
}

log_watch::~log_watch() {
    observer = previous_;
    observer_ctx = previous_ctx_;
}

void log_msg(log_level level, const char *format, ...) {
    // Comes before the level and budget tests, so the observer also gets what is not written. Its
    // text is cut to 1023 bytes.
    if (observer != nullptr && level <= LOG_WARNING) {
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        observer(level, text, observer_ctx);
    }
    // The level is tested first: a line it hides costs no token.
    if (!log_enabled(level)) return;
    if (charged != nullptr && !take_token(*charged)) return;
    va_list args;
    va_start(args, format);
    write_line(level, format, args);
    va_end(args);
}

namespace {

void write_line(log_level level, const char *format, va_list args) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char line[2048];
    int head = snprintf(line, sizeof line,
                        "%02d:%02d:%02d.%03ld asset_bundle_api_server %s: ", parts.tm_hour,
                        parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000, level_name(level));
    if (head < 0) return;
    // A text too long for the rest of the buffer is cut; the newline is added afterwards, so the
    // line still ends.
    vsnprintf(line + head, sizeof line - static_cast<size_t>(head), format, args);
    // One write per line, so that lines from a restarted server stay whole.
    fprintf(stderr, "%s\n", line);
    fflush(stderr);
}

}  // namespace

std::string log_quote(const std::string &text, size_t limit) {
    std::string out = "\"";
    size_t shown = 0;
    for (unsigned char c : text) {
        // The limit counts bytes of the input, not of the escapes: at 80, a text of 81 bytes gives
        // 80 of them, "..." and "(81 bytes)".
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
