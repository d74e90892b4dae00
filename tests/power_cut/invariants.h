// What every cut must show, read from the repaired copy of the image: the
// storage area, the registrations journal, the download area's trust state
// and a published repository.
#ifndef ASSET_BUNDLE_TESTS_POWER_CUT_INVARIANTS_H
#define ASSET_BUNDLE_TESTS_POWER_CUT_INVARIANTS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "scenario.h"

namespace power_cut {

// A tree as published and as staged: each path below the top with its
// kind ('f' file, 'd' directory, 'l' link), its bytes or link target, and
// for files the mode that staging gives (0755 with any execute bit, else
// 0644).
struct tree_entry {
    char kind = 'f';
    std::string content;
    unsigned mode = 0;
    bool operator==(const tree_entry &o) const {
        return kind == o.kind && content == o.content && mode == o.mode;
    }
};
using tree = std::map<std::string, tree_entry>;

// Reads `dir` without following links; false (with *why) when it cannot.
bool read_tree(const std::string &dir, tree *out, std::string *why);
// The first difference of `staged` from `published`, or "".
std::string tree_difference(const tree &published, const tree &staged);

// The published content of a bundle's version, or null when there is none.
using published_fn = std::function<const tree *(const std::string &bundle,
                                                const std::string &version)>;

// What the storage area holds, as the checks found it.
struct storage_view {
    std::map<std::string, std::string> active;              // bundle -> active version
    std::map<std::string, std::set<std::string>> versions;  // bundle -> versions/
};

// The storage area at `storage`: in every asset directory, `active` and
// asset_bundle.mf name one complete version (the link through active), and
// every entry of versions/ is a complete version with the published
// content, whatever the repair at start would remove besides.
storage_view check_storage(const std::string &storage, const published_fn &published,
                           violations &out);

// The registrations journal at `path`, read strictly: its header, then
// whole records with their checks; only a last line without its end may be
// cut short. The registrations it holds: "PID NAME" -> content version.
// Violations go to `out`.
std::map<std::string, std::string> read_journal(const std::string &path, violations &out);

// The count of changes the server's log said were durable last (0: none).
uint64_t durable_changes(const std::string &server_log);

// The download area's trust state and kept metadata: each reads, and names
// a metadata version of `allowed` (the one before the run, the one after).
void check_trust_state(const std::string &area, const std::set<uint64_t> &allowed,
                       violations &out);

// The repository at `dir` as a device takes it: metadata signed by
// `key_hex` of a version in `allowed`, every file list it names present
// and right, and every object, chunk list and chunk those name present and
// right; each version's files as published. The version it holds, or 0.
uint64_t check_repository(const std::string &dir, const std::string &key_hex,
                          const std::set<uint64_t> &allowed, const published_fn &published,
                          violations &out);

}  // namespace power_cut

#endif
