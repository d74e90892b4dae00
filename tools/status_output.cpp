#include "status_output.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "output.h"

namespace tool {

namespace {

using json = nlohmann::ordered_json;

// The server's fields, read without trusting their types.
std::string text_field(const json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t number_field(const json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

bool worked_on(const std::string &state) {
    return state == "checking" || state == "downloading" || state == "verifying";
}

std::string or_dash(const std::string &text) { return text.empty() ? "-" : shown_as_answer(text); }

std::string progress_text(const json &bundle, bool bar) {
    uint64_t done = number_field(bundle, "bytes_done");
    uint64_t total = number_field(bundle, "bytes_total");
    uint64_t objects = number_field(bundle, "objects_done");
    uint64_t objects_total = number_field(bundle, "objects_total");
    if (total == 0 && done == 0 && objects == 0) return "-";
    std::string text;
    if (bar && total != 0) {
        const unsigned width = 20;
        unsigned filled = static_cast<unsigned>(std::min<uint64_t>(done, total) * width / total);
        text = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3u%% ",
                      static_cast<unsigned>(std::min<uint64_t>(done, total) * 100 / total));
        text += percent;
    }
    text += format_bytes(done);
    if (total != 0) text += " of " + format_bytes(total);
    text += ", " + std::to_string(objects) +
            (objects_total != 0 ? "/" + std::to_string(objects_total) : std::string()) +
            " object(s)";
    return text;
}

std::string utc_time(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Pads every column to its widest cell.
std::string columns(const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> widths;
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    std::string out;
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i)
            line += i + 1 == row.size() ? row[i] : row[i] + std::string(widths[i] - row[i].size() + 2, ' ');
        out += line + "\n";
    }
    return out;
}

}  // namespace

std::string format_bytes(uint64_t bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) value /= 1024, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string format_status_table(const status_bundles &bundles, bool bars) {
    if (bundles.empty()) return "no bundles\n";
    std::vector<std::vector<std::string>> rows = {
        {"BUNDLE", "STATE", "ACTIVE", "STAGED", "PROGRESS", "SPEED"}};
    std::string errors;
    for (const auto &[name, bundle] : bundles) {
        std::string state = text_field(bundle, "state");
        std::string version = text_field(bundle, "version");
        if (worked_on(state) && !version.empty()) state += " " + shown_as_answer(version);
        uint64_t speed = number_field(bundle, "speed");
        rows.push_back({shown_as_answer(name), state, or_dash(text_field(bundle, "active_version")),
                        or_dash(text_field(bundle, "staged_version")),
                        worked_on(text_field(bundle, "state")) ? progress_text(bundle, bars) : "-",
                        speed != 0 ? format_bytes(speed) + "/s" : "-"});
        std::string error = text_field(bundle, "last_error");
        if (!error.empty())
            errors += shown_as_answer(name) + ": last error at " +
                      utc_time(static_cast<int64_t>(number_field(bundle, "last_error_time"))) +
                      ": " + shown_as_answer(error) + "\n";
    }
    return columns(rows) + errors;
}

std::string format_status_line(const json &bundle) {
    std::string line = "bundle=" + text_value(text_field(bundle, "bundle")) +
                       " state=" + text_value(text_field(bundle, "state"));
    for (const char *key : {"version", "active_version", "staged_version"}) {
        std::string value = text_field(bundle, key);
        line += std::string(" ") + key + "=" + (value.empty() ? "-" : text_value(value));
    }
    for (const char *key : {"bytes_done", "bytes_total", "objects_done", "objects_total", "speed"})
        line += std::string(" ") + key + "=" + std::to_string(number_field(bundle, key));
    std::string error = text_field(bundle, "last_error");
    if (!error.empty())
        line += " last_error=" + text_value(error) + " last_error_time=" +
                std::to_string(number_field(bundle, "last_error_time"));
    return line;
}

std::string format_status_json(const json &value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tool
