/*
 * Turns the server's bundle objects into text and leaves the printing to the caller; no state is
 * kept between calls. The table and the key=value line read fields through text_field and
 * number_field, so a field that is missing or of the wrong type shows as empty or 0 instead of
 * throwing. The table is built as cells, measured in terminal columns, and built again with
 * shorter names and then a shorter bar when it is too wide. The JSON form writes the object out as
 * it came.
 */
#include "status_output.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "display_width.h"
#include "output.h"

namespace tool {

namespace {

using command_line::cut_to_width;
using command_line::display_width;
using command_line::fold_to_width;
using json = nlohmann::ordered_json;

// The server's fields, read without trusting their types.
std::string text_field(const json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Negative numbers and fractions count as the wrong type and read as 0.
uint64_t number_field(const json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// The states in which the table shows a version beside the state, and the progress.
bool worked_on(const std::string &state) {
    return state == "checking" || state == "downloading" || state == "verifying";
}

std::string or_dash(const std::string &text) { return text.empty() ? "-" : shown_as_answer(text); }

// The progress; with bar_width, as a bar of that many cells first.
std::string progress_text(const json &bundle, unsigned bar_width) {
    uint64_t done = number_field(bundle, "bytes_done");
    uint64_t total = number_field(bundle, "bytes_total");
    uint64_t objects = number_field(bundle, "objects_done");
    uint64_t objects_total = number_field(bundle, "objects_total");
    // Nothing is known yet, so a dash says more than "0 B, 0 object(s)".
    if (total == 0 && done == 0 && objects == 0) return "-";
    std::string text;
    if (bar_width != 0 && total != 0) {
        // 50 of 200 bytes with 20 cells fills 5. Multiplying first matters, as 50 / 200 is 0 in
        // integers. Capping `done` at `total` keeps `filled` within the bar; otherwise bar_width -
        // filled would wrap round to a huge length.
        unsigned filled =
            static_cast<unsigned>(std::min<uint64_t>(done, total) * bar_width / total);
        text = "[" + std::string(filled, '#') + std::string(bar_width - filled, '.') + "] ";
        char percent[8];
        // The percentage is padded to three digits so that the text after it stays in place from
        // 9% to 100%.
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

using table_rows = std::vector<std::vector<std::string>>;

// Every column padded to its widest cell, by the columns the cells take on
// a terminal; the lines without their "\n".
std::vector<std::string> columns(const table_rows &rows) {
    std::vector<size_t> widths;
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            // Widths grow as longer rows turn up, so rows need not have the same number of cells.
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], display_width(row[i]));
        }
    std::vector<std::string> lines;
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Cells stand two blanks apart: a cell of 4 columns under a widest of 6 gets 4 blanks.
            // The last cell gets none, so blanks at the end do not add to the line's width.
            if (i + 1 < row.size())
                line += std::string(widths[i] - display_width(row[i]) + 2, ' ');
        }
        lines.push_back(line);
    }
    return lines;
}

size_t widest(const std::vector<std::string> &lines) {
    size_t width = 0;
    for (const std::string &line : lines) width = std::max(width, display_width(line));
    return width;
}

// The bar's cells: as many as fit, from the most down to the fewest.
constexpr unsigned bar_cells_most = 20;
constexpr unsigned bar_cells_fewest = 8;
// A name shortened to fit ("long-na...") keeps at least this many columns.
constexpr size_t name_columns_fewest = 16;

}  // namespace

std::string format_bytes(uint64_t bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    // Stops at the last unit, so 2048 TiB stays "2048.0 TiB"; 1536 bytes become "1.5 KiB".
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) value /= 1024, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string format_status_table(const status_bundles &bundles, bool bars, status_fit fit) {
    std::vector<std::string> lines;
    if (bundles.empty()) lines.push_back("no bundles");
    // bar_cells 0: no bar; name_cap 0: names whole.
    auto rows_with = [&](unsigned bar_cells, size_t name_cap) {
        table_rows rows = {{"BUNDLE", "STATE", "ACTIVE", "STAGED", "PROGRESS", "SPEED"}};
        for (const auto &[name, bundle] : bundles) {
            std::string shown_name = shown_as_answer(name);
            // The three dots are part of the cap, so the result takes at most name_cap columns. A
            // cap other than 0 is at least name_columns_fewest, so the subtraction cannot wrap.
            if (name_cap != 0 && display_width(shown_name) > name_cap)
                shown_name = cut_to_width(shown_name, name_cap - 3) + "...";
            std::string state = text_field(bundle, "state");
            std::string version = text_field(bundle, "version");
            // Tested before the version is appended, because worked_on compares the whole text.
            bool busy = worked_on(state);
            if (busy && !version.empty()) state += " " + shown_as_answer(version);
            uint64_t speed = number_field(bundle, "speed");
            rows.push_back({shown_name, state, or_dash(text_field(bundle, "active_version")),
                            or_dash(text_field(bundle, "staged_version")),
                            busy ? progress_text(bundle, bar_cells) : "-",
                            speed != 0 ? format_bytes(speed) + "/s" : "-"});
        }
        return columns(rows);
    };
    if (!bundles.empty()) {
        unsigned bar_cells = bars ? bar_cells_most : 0;
        // Built at full size first, to learn how far it is over the width.
        std::vector<std::string> table = rows_with(bar_cells, 0);
        size_t width = widest(table);
        // Too wide: long names are shortened, then a bar gives up cells, and
        // only then are the lines cut.
        size_t names = 0;
        // Names are measured as they will be shown, since that form may be longer than the raw
        // name.
        for (const auto &[name, bundle] : bundles)
            names = std::max(names, display_width(shown_as_answer(name)));
        size_t name_cap = 0;
        if (fit.columns != 0 && width > fit.columns && names > name_columns_fewest) {
            size_t over = width - fit.columns;
            // With a table 100 wide, 80 columns and a longest name of 40, the names are capped at
            // 20. A longest name of 30 would come to 10 and is held at 16. The comparison keeps
            // names - over from wrapping below 0.
            name_cap = std::max(name_columns_fewest, names > over ? names - over : 0);
            table = rows_with(bar_cells, name_cap);
            width = widest(table);
        }
        if (bars && fit.columns != 0 && width > fit.columns) {
            // A table still 5 too wide takes the bar from 20 cells to 15; one 30 too wide takes it
            // to 8 and no further. This needs `bars`: with bar_cells at 0 the subtraction would
            // wrap.
            bar_cells -= unsigned(
                std::min<size_t>(width - fit.columns, bar_cells - bar_cells_fewest));
            table = rows_with(bar_cells, name_cap);
        }
        for (std::string &line : table)
            lines.push_back(fit.columns != 0 ? cut_to_width(line, fit.columns) : line);
    }
    // Errors are listed whatever state the bundle is in now, below the table and outside its
    // columns.
    for (const auto &[name, bundle] : bundles) {
        std::string error = text_field(bundle, "last_error");
        if (error.empty()) continue;
        std::string line = shown_as_answer(name) + ": last error at " +
                           utc_time(static_cast<int64_t>(number_field(bundle, "last_error_time"))) +
                           ": " + shown_as_answer(error);
        // A folded error is one entry here but several lines on the screen, which is why the
        // height is counted from the "\n" in `out`.
        lines.push_back(fold_to_width(line, fit.columns, 2));
    }
    std::string out;
    for (const std::string &line : lines) out += line + "\n";
    // 0 is no limit, and 1 or 2 rows leave no room for a kept line, the note and the cursor's
    // line.
    if (fit.rows < 3) return out;
    // A drawing taller than the screen could not be drawn over.
    size_t count = 0, kept_bytes = 0;
    // Runs to the end to count all the lines, noting on the way where the last kept one ends.
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\n' && ++count == fit.rows - 2) kept_bytes = i + 1;
    if (count < fit.rows) return out;
    std::string more = "(" + std::to_string(count - (fit.rows - 2)) +
                       " more line(s); a taller terminal shows them)";
    return out.substr(0, kept_bytes) +
           (fit.columns != 0 ? cut_to_width(more, fit.columns) : more) + "\n";
}

std::string format_status_line(const json &bundle) {
    std::string line = "bundle=" + text_value(text_field(bundle, "bundle")) +
                       " state=" + text_value(text_field(bundle, "state"));
    // A missing version is written as "-", so these keys are in each line; only the last_error
    // pair is left out when there is no error.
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
    // -1 keeps the text on one line, which the followed form needs. Bytes that are not UTF-8 are
    // replaced, where the default handler would throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tool
