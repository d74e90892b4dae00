// What `asset-bundle status` prints of the server's bundle objects
// (docs/status-protocol.md): a table, the table with progress bars redrawn
// on a terminal, one line per change, or JSON.
#ifndef ASSET_BUNDLE_TOOL_STATUS_OUTPUT_H
#define ASSET_BUNDLE_TOOL_STATUS_OUTPUT_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace tool {

// The bundles as the server last described them, by name.
using status_bundles = std::map<std::string, nlohmann::ordered_json>;

// "1.5 MiB", "812 B".
std::string format_bytes(uint64_t bytes);

// What the table must fit in; 0: no limit.
struct status_fit {
    size_t columns = 0;
    size_t rows = 0;  // only for a drawing that is redrawn in place
};

// The table: a heading, one row per bundle (its progress as "done of total"
// while it is worked on), then a line for each bundle's last error; every
// line ends in "\n". `bars`: the progress as a bar, for a terminal. Rows
// wider than fit.columns are cut (a bar first gives up cells), error lines
// are folded; a drawing of more lines than fit.rows - 1 keeps its first ones
// and says how many more there are, so that it can be drawn over.
std::string format_status_table(const status_bundles &bundles, bool bars, status_fit fit);

// One change in the text form: "bundle=NAME state=S ..." (key=value words,
// values quoted as the watch's are).
std::string format_status_line(const nlohmann::ordered_json &bundle);

// A JSON text of the object, valid whatever bytes its strings hold.
std::string format_status_json(const nlohmann::ordered_json &value);

}  // namespace tool

#endif
