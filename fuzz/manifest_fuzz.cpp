// Fuzz target: the manifest readers and the active content queries on
// arbitrary manifests and layouts. Each input lays out the asset directory
// of one bundle in both storage areas (an "active" entry of some kind, a
// manifest that is a file with arbitrary bytes, a directory, a link to the
// other area's manifest, or nothing) inside a private /var, then compares
// every exported reader and both queries with an independent reading of the
// manifest rules.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/asset_bundle_intern.h"
#include "asset_bundle/test_platform.h"
#include "finding.h"
#include "fuzz_script.h"
#include "private_var.h"
#include "reference_protocol.h"

namespace {

namespace tp = test_platform;
namespace intern = asset_bundle_intern;

const std::string bundle = "maps";
// Index 0 is the area the library calls internal (see check_readers) and the one check_query
// searches first, so the order of the two entries decides the expected answers.
const std::string base_dirs[2] = {"/var/VodeviviVevazoda/VELKO/asset_bundle", "/var/asset_bundle"};

// The last enumerator here and in manifest_kind counts the kinds before it and is the modulus that
// turns a script byte into a kind, so a new kind must go above it.
enum active_kind {
    ACTIVE_NONE,
    ACTIVE_DIR,
    ACTIVE_FILE,
    ACTIVE_LINK,
    ACTIVE_DANGLING,
    ACTIVE_KINDS
};
enum manifest_kind { MANIFEST_NONE, MANIFEST_FILE, MANIFEST_DIR, MANIFEST_LINK, MANIFEST_KINDS };

struct area_layout {
    active_kind active = ACTIVE_NONE;
    manifest_kind manifest = MANIFEST_NONE;
    // Filled for every layout, but written out and expected from a reader only when the manifest
    // kind is MANIFEST_FILE.
    std::string content;
};

std::string asset_dir(int area) { return base_dirs[area] + "/" + bundle; }

// std::remove deletes a file, the link itself rather than its target, or an empty directory, which
// is all that lay_out creates. The result is ignored because there may be nothing to remove.
void clear_entry(const std::string &path) { std::remove(path.c_str()); }

// The asset directories outlive one input, so both entries are cleared before the new ones are
// made; otherwise mkdir and symlink would fail on what the previous input left behind.
void lay_out(int area, const area_layout &layout) {
    std::string dir = asset_dir(area);
    std::string active = dir + "/active";
    std::string manifest = dir + "/asset_bundle.mf";
    clear_entry(active);
    clear_entry(manifest);
    bool made = true;
    switch (layout.active) {
        case ACTIVE_DIR: made = mkdir(active.c_str(), 0755) == 0; break;
        case ACTIVE_FILE: test_support::write_file(active, "content"); break;
        // This link resolves to the asset directory itself, so a lookup that follows it succeeds.
        // The dangling kind below makes an entry whose target is absent, which active_exists
        // counts as no entry.
        case ACTIVE_LINK: made = symlink(".", active.c_str()) == 0; break;
        case ACTIVE_DANGLING: made = symlink("missing", active.c_str()) == 0; break;
        default: break;
    }
    switch (layout.manifest) {
        case MANIFEST_FILE: test_support::write_file(manifest, layout.content); break;
        case MANIFEST_DIR: made = made && mkdir(manifest.c_str(), 0755) == 0; break;
        // Making a link does not need its target, so area 0 can point at area 1 before that one is
        // laid out. When both areas are links they form a loop, and opening either one fails.
        case MANIFEST_LINK:
            made = made && symlink((asset_dir(1 - area) + "/asset_bundle.mf").c_str(),
                                   manifest.c_str()) == 0;
            break;
        default: break;
    }
    FUZZ_REQUIRE(made, "cannot lay out " + dir + ": " + std::strerror(errno));
}

// The bytes a reader of the area's manifest finds, or none when it cannot
// open or read it.
std::optional<std::string> manifest_bytes(const area_layout *areas, int area) {
    const area_layout &own = areas[area];
    if (own.manifest == MANIFEST_FILE) return own.content;
    // One hop is enough: if the other manifest is a link too, it points back here, and a directory
    // or a missing entry has no bytes to give.
    if (own.manifest == MANIFEST_LINK && areas[1 - area].manifest == MANIFEST_FILE)
        return areas[1 - area].content;
    return std::nullopt;
}

// The value the line gives for `key`, if it gives the key with a separator.
std::optional<std::string> line_value(const std::string &piece, const std::string &key) {
    std::string line = reference_protocol::c_text(piece);
    size_t key_end = line.find_first_of(" \t:");
    // The whole word before the first blank or colon must equal the key, so "type_id2: x" does not
    // give "type_id", and neither does a line with leading blanks. A line with no delimiter at all
    // gives no value even if it is exactly the key.
    if (line.substr(0, key_end) != key || key_end == std::string::npos) return std::nullopt;
    size_t start = key_end + 1;
    // After a blank, the next colon anywhere in the line is the separator. For "type_id foo: bar"
    // key_end is 7, the colon is at 11, and after skipping the blank the value "bar" starts at 13.
    if (line[key_end] != ':') {
        size_t colon = line.find(':', key_end + 1);
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
    // When only blanks follow, the search gives npos; the minimum turns that into the line's size,
    // so substr returns an empty value instead of throwing. Such a line still decides the key,
    // with "" as its value.
    start = std::min(line.find_first_not_of(" \t", start), line.size());
    // The explicit length 8 keeps the NUL and what follows it in the set. A value ends at a blank,
    // a line break or "#", so "1.2#beta" gives "1.2".
    size_t stop = line.find_first_of(std::string("#\0 \t\n\v\f\r", 8), start);
    return line.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

// The first line giving the key decides; lines are read in pieces of at
// most 255 characters, each ending after a line feed.
std::string reference_value(const std::optional<std::string> &bytes, const std::string &key) {
    // A manifest that cannot be read and one that lacks the key look the same to callers: both
    // give "".
    if (!bytes) return "";
    size_t at = 0;
    while (at < bytes->size()) {
        // The rest of an overlong line is parsed as a line of its own. In a line of 260 characters
        // the second piece starts at offset 255, and a key placed exactly there counts.
        size_t end = std::min(bytes->size(), at + 255);
        size_t newline = bytes->find('\n', at);
        if (newline != std::string::npos && newline < end) end = newline + 1;
        std::optional<std::string> value = line_value(bytes->substr(at, end - at), key);
        if (value) return *value;
        at = end;
    }
    return "";
}

// Reads an optional sign and then decimal digits, ignoring whatever follows them, so "12abc" gives
// 12. Without a digit after the sign the result is 0, which is also what a missing type_version
// gives.
uint32_t reference_type_version(const std::string &value) {
    size_t at = 0;
    bool negative = false;
    if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
        negative = value[0] == '-';
        at = 1;
    }
    if (at >= value.size() || value[at] < '0' || value[at] > '9') return 0;
    unsigned long long number = 0;
    for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
        number = number * 10 + static_cast<unsigned>(value[at] - '0');
        // Tested after each digit, so the number is at most 32 bits wide before the next
        // multiplication and cannot overflow its 64 bits. "4294967296" gives 0.
        if (number > 0xffffffffull) return 0;
    }
    // A minus sign wraps modulo 2^32: "-1" gives 4294967295 and "-4294967295" gives 1.
    return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(number))
                    : static_cast<uint32_t>(number);
}

// Mere existence counts, so a plain file is as good as a directory.
bool active_exists(active_kind kind) {
    return kind == ACTIVE_DIR || kind == ACTIVE_FILE || kind == ACTIVE_LINK;
}

// Works out the expected result first, 0 for an answer, 1 for none and -2 for a refused call, then
// puts both queries to the library with the same arguments.
void check_query(const std::string &name, uint32_t type_version, const area_layout *areas) {
    int want = 1;
    std::string want_dir, want_version;
    if (name == bundle) {
        for (int area = 0; area < 2; ++area) {
            std::optional<std::string> bytes = manifest_bytes(areas, area);
            std::string version = reference_value(bytes, "content_version");
            // An area qualifies only with an active entry, a non-empty content version and the
            // same type version. A manifest without a type version counts as 0, so a query for 0
            // can match it.
            if (!active_exists(areas[area].active) || version.empty() ||
                reference_type_version(reference_value(bytes, "type_version")) != type_version)
                continue;
            want = 0;
            want_dir = asset_dir(area) + "/active";
            want_version = version;
            // The first area that qualifies wins, even when both do.
            break;
        }
    }
    for (bool dir_query : {true, false}) {
        char *result = reinterpret_cast<char *>(&want);  // must be overwritten
        int got =
            dir_query
                ? asset_bundle_get_active_content_dir(name.c_str(), type_version, &result)
                : asset_bundle_get_active_content_version(name.c_str(), type_version, &result);
        // An empty name is refused before any lookup, whatever the layouts hold.
        int expected = name.empty() ? -2 : want;
        FUZZ_REQUIRE(got == expected, std::string(dir_query ? "dir" : "version") + " query gave " +
                                          std::to_string(got) + ", expected " +
                                          std::to_string(expected));
        if (got == -2) {
            // The starting pointer is neither null nor a string from the library, so a refused
            // call that leaves it alone can be told from a call that stores null.
            FUZZ_REQUIRE(result == reinterpret_cast<char *>(&want), "query refused but wrote");
        } else if (got == 0) {
            FUZZ_REQUIRE(result != nullptr && (dir_query ? want_dir : want_version) == result,
                         "query answer");
            // The caller owns the returned string; left unreleased, it would fail the live
            // allocation check at the end of the input.
            tp::release(result);
        } else if (got == 1) {
            FUZZ_REQUIRE(result == nullptr, "query without an answer left a pointer");
        }
    }
    FUZZ_REQUIRE(asset_bundle_get_active_content_dir(name.c_str(), type_version, nullptr) == -2,
                 "query with a null result");
}

// Runs each manifest reader on both areas whatever their active entry is, since only the queries
// take that into account.
void check_readers(const area_layout *areas, const std::string &path_in_question,
                   const std::string &name) {
    for (int area = 0; area < 2; ++area) {
        bool internal = area == 0;
        std::optional<std::string> bytes = manifest_bytes(areas, area);
        std::string manifest = asset_dir(area) + "/asset_bundle.mf";
        std::string version = reference_value(bytes, "content_version");
        uint32_t type_version = reference_type_version(reference_value(bytes, "type_version"));
        FUZZ_REQUIRE(intern::get_content_version_from_manifest_file(manifest) == version,
                     "content version from the manifest file");
        FUZZ_REQUIRE(intern::get_type_version_from_manifest_file(manifest) == type_version,
                     "type version from the manifest file");
        // The expectation comes from this input's layout, so a value the library remembered from
        // an earlier input would show up as a difference.
        FUZZ_REQUIRE(intern::get_content_version_from_cached_manifest(bundle, internal) == version,
                     "content version from the cached manifest");
        FUZZ_REQUIRE(
            intern::get_type_version_from_cached_manifest(bundle, internal) == type_version,
            "type version from the cached manifest");
        FUZZ_REQUIRE(intern::get_type_id_from_cached_manifest(bundle, internal) ==
                         reference_value(bytes, "type_id"),
                     "type id from the cached manifest");
        FUZZ_REQUIRE(intern::get_assets_base_dir(internal) == base_dirs[area], "base directory");
        FUZZ_REQUIRE(intern::get_asset_dir(name, internal) == base_dirs[area] + "/" + name,
                     "asset directory");
    }
    bool internal = false;
    bool in_dir = intern::is_in_asset_dir(name, path_in_question, internal);
    int want_area = -1;
    // The model is a plain byte prefix test with no separator required after the name, so
    // "/var/asset_bundle/maps2" counts for "maps". A path shorter than the prefix does not match.
    for (int area = 0; area < 2 && want_area < 0; ++area)
        if (path_in_question.compare(0, (base_dirs[area] + "/" + name).size(),
                                     base_dirs[area] + "/" + name) == 0)
            want_area = area;
    // The internal flag is compared only when the path was found in an area; otherwise its value
    // is left open.
    FUZZ_REQUIRE(in_dir == (want_area >= 0) && (!in_dir || internal == (want_area == 0)),
                 "is_in_asset_dir");
}

// A name for queries from the input, kept to one path component.
std::string query_name(fuzz_script::reader &in) {
    switch (in.byte() % 3) {
        // Besides the bundle itself there is a near miss, a proper prefix of its name, and free
        // text, which may be empty and then reaches the refused case of check_query.
        case 0: return bundle;
        case 1: return "map";
        default: {
            std::string name = in.text(64);
            for (char &c : name)
                if (c == '/' || c == '\0') c = '_';
            return name;
        }
    }
}

}  // namespace

// libFuzzer calls this once before the first input. It exits on failure because the base
// directories are absolute paths, and the layouts would otherwise go into the real /var.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string error;
    if (!test_support::enter_private_var(&error)) {
        std::fprintf(stderr, "FATAL: %s\n", error.c_str());
        std::exit(1);
    }
    // Writing a file here brings each asset directory into being; lay_out only creates entries
    // inside it.
    for (const std::string &base : base_dirs)
        test_support::write_file(base + "/" + bundle + "/.keep", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_script::reader in(data, size);
    area_layout areas[2];
    // Both layouts are read before either is laid out or judged, because a linked manifest takes
    // its bytes from the other area.
    for (area_layout &area : areas) {
        area.active = static_cast<active_kind>(in.byte() % ACTIVE_KINDS);
        area.manifest = static_cast<manifest_kind>(in.byte() % MANIFEST_KINDS);
        area.content = in.text(3000);
    }
    for (int area = 0; area < 2; ++area) lay_out(area, areas[area]);
    std::string name = query_name(in);
    std::string path = in.text(200);
    // Arbitrary bytes would hardly ever start with a base directory, so about half of the paths
    // get one of the two asset directories put in front.
    if (in.byte() & 1) path = asset_dir(in.byte() & 1) + path;
    check_readers(areas, path, name);
    for (int queries = 0; queries < 4 && !in.done(); ++queries) {
        uint32_t type_version;
        switch (in.byte() % 4) {
            case 0: type_version = in.u32(); break;
            case 1: type_version = 0; break;
            // Half of the byte values take the type version from one of the manifests, so that
            // queries can find a match, which an arbitrary number rarely would.
            default: {
                int area = in.byte() & 1;
                type_version = reference_type_version(
                    reference_value(manifest_bytes(areas, area), "type_version"));
            }
        }
        check_query(name, type_version, areas);
    }
    // Each answer was released in check_query, so a block still live here was kept by the library.
    FUZZ_REQUIRE(tp::live_allocations().empty(), "a tracked block left live");
    FUZZ_REQUIRE(tp::allocator_errors().empty(), "allocator misuse");
    tp::clear_calls();
    return 0;
}
