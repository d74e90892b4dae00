/*
 * Reads the settings anew and decides whether they may replace the running ones, which it leaves
 * untouched. reread_settings takes its faults from the parser or, if parsing succeeded, from
 * check_settings, and compares only a faultless result with the running settings. That comparison
 * goes through a table of keys and functions: one difference there refuses the whole reload, while
 * differences in other settings lead to the verdict apply.
 */
#include "base/settings_reload.h"

#include <functional>
#include <utility>

#include "base/settings_check.h"

namespace ab_server {

namespace {

using same_fn = std::function<bool(const server_settings &, const server_settings &)>;

// A setting missing from this table counts as one a reload can change, so a new setting that takes
// effect only at start needs a row here.
const std::vector<std::pair<std::string, same_fn>> &restart_only_table() {
    static const std::vector<std::pair<std::string, same_fn>> table = {
        {"source",
         [](const server_settings &a, const server_settings &b) {
             return a.source_dir == b.source_dir && a.source_url == b.source_url;
         }},
        {"state_dir",
         [](const server_settings &a, const server_settings &b) { return a.state_dir == b.state_dir; }},
        {"internal_storage",
         [](const server_settings &a, const server_settings &b) {
             return a.internal_storage == b.internal_storage;
         }},
        {"socket_mode",
         [](const server_settings &a, const server_settings &b) {
             return a.socket_mode == b.socket_mode;
         }},
        {"socket_group",
         [](const server_settings &a, const server_settings &b) {
             // Compares the resolved ids, so naming the same group by its number instead of its
             // name is no change.
             return a.socket_group == b.socket_group;
         }},
    };
    return table;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += (text.empty() ? "" : "; ") + line;
    return text;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // Pushes what follows the last newline, even when it is empty. The result therefore has at
    // least one line, and reread_settings sees a failed parse as faulty whatever its text.
    lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

std::vector<std::string> restart_only_changes(const server_settings &running,
                                              const server_settings &next) {
    std::vector<std::string> changed;
    // The origin comes from `next`, so a key that was removed from the settings file shows up as
    // "(default)", although the running value came from a line.
    for (const auto &[key, same] : restart_only_table())
        if (!same(running, next)) changed.push_back(setting_origin(next, key.c_str()));
    return changed;
}

reread_outcome reread_settings(int argc, char **argv, const server_settings &running) {
    reread_outcome out;
    std::string error;
    std::vector<std::string> faults;
    if (parse_settings(argc, argv, &out.settings, &error) != 0)
        faults = split_lines(error);
    else
        faults = check_settings(out.settings);
    if (!faults.empty()) {
        out.what = reread_outcome::verdict::faulty;
        out.refusal = "reload refused, the settings in force stay: " + joined(faults);
        return out;
    }
    std::vector<std::string> changed = restart_only_changes(running, out.settings);
    if (!changed.empty()) {
        for (std::string &line : changed) line += " needs a restart";
        out.what = reread_outcome::verdict::needs_restart;
        out.refusal = "reload refused, nothing of it applies: " + joined(changed);
        return out;
    }
    out.what = reread_outcome::verdict::apply;
    return out;
}

}  // namespace ab_server
