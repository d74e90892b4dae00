/*
 * Judges what a power cut left behind by reading storage, journal, trust state and repository back
 * and comparing them with what was published. Both staged versions and repository contents are
 * turned into the same in-memory tree, so one comparison, tree_difference, serves check_storage
 * and check_repository. The checks append a sentence per problem to the caller's violations and
 * mostly read on, so one run can report several. The caller supplies the published trees through a
 * lookup, and the metadata versions that count as right before and after the run.
 */
#include "invariants.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "chunk_list.h"
#include "digest.h"
#include "file_list.h"
#include "metadata.h"
#include "base/percent_text.h"
#include "test_files.h"
#include "trust.h"

namespace power_cut {

namespace fs = std::filesystem;
namespace ar = ab_repository;

namespace {

// The names in `dir` (none when it cannot be read).
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified, so sorting makes the violations come out in the same order
    // for the same image.
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat so that a link whose target is gone still counts as a link; check_storage then judges
// the target itself.
bool is_link(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The mode staging gives a file of the source's `mode`.
unsigned staged_mode(const tree_entry &e) {
    // The published mode is reduced to what staging keeps: a file of 0700 becomes 0755 and one of
    // 0600 becomes 0644. Links get 0 because read_tree records them so.
    if (e.kind == 'd') return 0755;
    if (e.kind == 'l') return 0;
    return (e.mode & 0111) != 0 ? 0755 : 0644;
}

// 32-bit FNV-1a, with the product wrapping in unsigned arithmetic. The bytes are taken as unsigned
// char, since a sign-extended byte above 0x7f would give another hash.
uint32_t fnv1a(const std::string &text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

// The record of a journal line, or false when its check fails.
bool checked_record(const std::string &line, std::string *record) {
    // The check is the last " #" and eight hex digits, ten characters in all. For "- 7 9 =a" plus
    // its check, `at` is 8 and the line must be 18 long. Searching from the end lets the record
    // itself contain " #".
    size_t at = line.rfind(" #");
    if (at == std::string::npos || line.size() != at + 10) return false;
    char expected[9];
    // Zero-padded lowercase, so the text comparison accepts just that spelling; the ninth byte is
    // for the terminator.
    snprintf(expected, sizeof expected, "%08x", fnv1a(line.substr(0, at)));
    if (line.compare(at + 2, 8, expected) != 0) return false;
    *record = line.substr(0, at);
    return true;
}

// The leading '=' keeps a field visible to the whitespace split in read_journal even when nothing
// follows it; a field without it is refused.
bool decode_field(const std::string &field, std::string *text) {
    return !field.empty() && field[0] == '=' && ab_server::percent_decode(field.substr(1), text);
}

// Objects are named by their digest; whole files, file lists, chunk lists and pages are all looked
// up this way.
std::string object_path(const std::string &dir, const std::string &sha256) {
    return dir + "/" + ar::OBJECTS_DIR_NAME + "/" + sha256;
}

// The pages of format 3 as the repository in `dir` holds them.
ar::page_source repository_pages(const std::string &dir) {
    // `dir` is captured by value, so the returned function does not depend on the caller's string
    // staying alive.
    return [dir](const ar::page_ref &ref, std::string *stored, std::string *) {
        *stored = test_support::read_text(object_path(dir, ref.sha256));
        return true;
    };
}

// The content of `entry` as the repository holds it, or false (*why).
bool repository_file(const std::string &dir, const ar::file_list &list,
                     const ar::file_entry &entry, std::string *bytes, std::string *why) {
    // In this format a file is stored whole as one object; in the others it has to be joined from
    // chunks.
    if (list.format == ar::FORMAT_FILE_LIST) {
        *bytes = test_support::read_text(object_path(dir, entry.sha256));
    } else {
        auto ref = list.chunk_lists.find(entry.path);
        auto inlined = list.inline_chunks.find(entry.path);
        ar::chunk_list chunks;
        // Chunks written inline in the file list win over a separate chunk list, which is then not
        // read.
        if (inlined != list.inline_chunks.end()) {
            chunks = inlined->second;
        } else if (ref == list.chunk_lists.end()) {
            // Only the paged format may leave out both, and only for an empty file: `chunks` then
            // stays empty and the joined content has size 0. The comma expression sets *why and
            // returns false.
            if (list.format != ar::FORMAT_PAGED || entry.size != 0)
                return *why = "no chunk list", false;
        } else {
            // This inner `bytes` is the text of the chunk list and hides the output parameter
            // until the block ends.
            std::string bytes = test_support::read_text(object_path(dir, ref->second.sha256));
            if (!(list.format == ar::FORMAT_PAGED
                      ? ar::check_paged_chunk_list(bytes, ref->second, entry.size,
                                                   repository_pages(dir), &chunks, why)
                      : ar::check_chunk_list(bytes, ref->second, entry.size, &chunks, why)))
                return *why = "its chunk list: " + *why, false;
        }
        // The chunks are appended below, so anything the caller left in the string has to go
        // first.
        bytes->clear();
        for (const ar::chunk_ref &c : chunks.chunks) {
            std::string raw;
            std::string stored = test_support::read_text(dir + "/" + ar::CHUNKS_DIR_NAME + "/" +
                                                         c.sha256);
            // Each chunk is decoded and checked against its own reference, so a failure names the
            // chunk. The right side is built from the callee's message before *why is overwritten.
            if (!ar::decode_chunk(c, stored, &raw, why))
                return *why = "chunk " + c.sha256 + ": " + *why, false;
            *bytes += raw;
        }
    }
    // Both ways of storage end here: the size and digest from the file list decide, so well-formed
    // chunks in a wrong order or number are still refused.
    if (bytes->size() != entry.size || ar::sha256_hex(*bytes) != entry.sha256)
        return *why = "its bytes are not the listed ones", false;
    return true;
}

}  // namespace

bool read_tree(const std::string &dir, tree *out, std::string *why) {
    out->clear();
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    if (ec) return *why = dir + ": " + ec.message(), false;
    for (; it != end; it.increment(ec)) {
        if (ec) return *why = dir + ": " + ec.message(), false;
        // Keys are relative to `dir`, which must not end in a slash: "/a/v" turns "/a/v/lib/x"
        // into "lib/x", while "/a/v/" would cut off one letter more.
        std::string path = it->path().string(), relative = path.substr(dir.size() + 1);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return *why = path + ": cannot stat", false;
        tree_entry e;
        // Keeps the set-id and sticky bits beside the permissions, so a staged 04755 does not pass
        // for 0755.
        e.mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            e.kind = 'l';
            // A link's own permission bits carry no meaning, so they are set to the 0 that
            // staged_mode expects.
            e.mode = 0;
            e.content = fs::read_symlink(path, ec).string();
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = 'd';
        } else if (S_ISREG(st.st_mode)) {
            e.content = test_support::read_text(path);
            // Comparing with the size from lstat tells a failed or short read from a file that
            // really has this content.
            if (e.content.size() != size_t(st.st_size)) return *why = path + ": unreadable", false;
        } else {
            // Sockets, pipes and devices get a kind outside 'f', 'd' and 'l', so tree_difference
            // reports them wherever one of those was published.
            e.kind = 'x';
        }
        (*out)[relative] = e;
    }
    return true;
}

// Not symmetric: only the published side has its mode converted by staged_mode, so the second tree
// must already carry final modes.
std::string tree_difference(const tree &published, const tree &staged) {
    for (const auto &[path, e] : published) {
        auto it = staged.find(path);
        if (it == staged.end()) return path + " is missing";
        tree_entry expected = e;
        expected.mode = staged_mode(e);
        // Kind comes before content and mode, since those mean different things for a file and a
        // link.
        if (it->second.kind != expected.kind) return path + " is of another kind";
        if (it->second.content != expected.content)
            return path + (e.kind == 'l' ? " links elsewhere"
                                         : " has other bytes (" +
                                               std::to_string(it->second.content.size()) + " of " +
                                               std::to_string(e.content.size()) + ")");
        if (it->second.mode != expected.mode) return path + " has another mode";
    }
    // The first pass looks only at published paths; this one finds extras, such as a leftover file
    // inside a version.
    for (const auto &[path, e] : staged)
        if (published.count(path) == 0) return path + " was never published";
    return "";
}

storage_view check_storage(const std::string &storage, const published_fn &published,
                           violations &out) {
    storage_view view;
    for (const std::string &bundle : names_in(storage)) {
        std::string asset = storage + "/" + bundle, versions = asset + "/versions";
        std::string where = "bundle " + bundle + ": ";
        // Creates the entry even when versions/ is empty or cannot be read, so every name found in
        // the storage area appears in the view.
        view.versions[bundle];
        for (const std::string &name : names_in(versions)) {
            // Recorded before the content is checked: a damaged version is reported once as
            // damaged and not again as a missing target of `active`.
            view.versions[bundle].insert(name);
            const tree *expected = published(bundle, name);
            tree staged;
            std::string why;
            if (expected == nullptr) {
                out.push_back(where + "versions/" + name + " was never published");
            } else if (!read_tree(versions + "/" + name, &staged, &why)) {
                out.push_back(where + "versions/" + name + ": " + why);
            } else if (std::string d = tree_difference(*expected, staged); !d.empty()) {
                out.push_back(where + "versions/" + name + " is not the published version: " + d);
            }
        }
        std::string active = asset + "/active";
        // No `active` at all is accepted, as a bundle may be staged and not yet activated. Only
        // something other than a link in its place is a violation.
        if (!is_link(active)) {
            if (access(active.c_str(), F_OK) == 0) out.push_back(where + "active is not a link");
            continue;
        }
        std::string target = test_support::link_target(active);
        // The prefix has nine characters, so "versions/2.0" yields "2.0", which must be among the
        // names just listed.
        if (target.rfind("versions/", 0) != 0 ||
            view.versions[bundle].count(target.substr(9)) == 0) {
            out.push_back(where + "active points to " + target + ", not a version in versions/");
            // Leaves view.active without this bundle, so callers see no active version and not a
            // wrong one.
            continue;
        }
        view.active[bundle] = target.substr(9);
        // The link text itself is compared: going through `active` means that repointing that one
        // link switches the manifest with it.
        if (test_support::link_target(asset + "/asset_bundle.mf") != "active/asset_bundle.mf")
            out.push_back(where + "asset_bundle.mf is not the link through active");
    }
    return view;
}

std::map<std::string, std::string> read_journal(const std::string &path, violations &out) {
    std::map<std::string, std::string> held;
    // A journal that does not exist holds no registrations and is no violation.
    if (access(path.c_str(), F_OK) != 0) return held;
    std::string text = test_support::read_text(path);
    size_t eol = text.find('\n');
    if (eol == std::string::npos ||
        text.substr(0, eol) != "asset_bundle_api_server registrations 2") {
        out.push_back("the journal " + path + " has no header of format 2 (" +
                      std::to_string(text.size()) + " bytes)");
        return held;
    }
    // Counts lines as an editor does: the header is 1, so the first record is reported as 2.
    int number = 1;
    for (size_t at = eol + 1; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a last record cut short: never durable
        std::string line = text.substr(at, end - at), record;
        at = end + 1;
        ++number;
        // A line whose check fails becomes an empty stream, so the first extraction fails and the
        // line takes the same error path as a malformed one.
        std::istringstream fields(checked_record(line, &record) ? record : std::string());
        std::string op, pid, start, uid, type, opaque, name_field, version_field, name, version;
        bool ok = bool(fields >> op >> pid >> start);
        // With the checks left out, "+ 41 7 1000 t o =a =1.0" puts "41 a" -> "1.0" into `held`,
        // and "- 41 7 =a" takes it out again.
        if (ok && op == "+")
            ok = fields >> uid >> type >> opaque >> name_field >> version_field &&
                 decode_field(name_field, &name) && decode_field(version_field, &version);
        else if (ok && op == "-")
            ok = fields >> name_field && decode_field(name_field, &name);
        else
            ok = false;
        if (!ok) {
            out.push_back("the journal's line " + std::to_string(number) + " does not read: " +
                          line.substr(0, 120));
            // A bad line in the middle is reported and skipped, so the later records are still
            // replayed.
            continue;
        }
        // Records are replayed in file order: a later "+" for the same key replaces the version,
        // and a "-" for an absent key changes nothing. The key has the "PID NAME" form that
        // local_scenario keeps for its registrations.
        if (op == "+")
            held[pid + " " + name] = version;
        else
            held.erase(pid + " " + name);
    }
    return held;
}

// Takes the largest count in the log: "registrations durable: 5 " and later "registrations
// durable: 12 " give 12. Digits must follow the marker, as stoull throws without them.
uint64_t durable_changes(const std::string &server_log) {
    const std::string marker = "registrations durable: ";
    uint64_t most = 0;
    for (size_t at = server_log.find(marker); at != std::string::npos;
         at = server_log.find(marker, at + 1))
        most = std::max<uint64_t>(most, std::stoull(server_log.substr(at + marker.size())));
    return most;
}

void check_trust_state(const std::string &area, const std::set<uint64_t> &allowed,
                       violations &out) {
    ar::trust_state state;
    std::string why;
    std::string trust = test_support::read_text(area + "/trust");
    // The floor is compared only when the state was parsed. The size in the message helps to tell
    // an empty file from a damaged one.
    if (!ar::parse_trust_state(trust, &state, &why)) {
        out.push_back("the trust state does not read (" + std::to_string(trust.size()) +
                      " bytes): " + why);
    } else if (allowed.count(ar::version_floor(state)) == 0) {
        out.push_back("the trust state's floor is version " +
                      std::to_string(ar::version_floor(state)) + ": a rollback");
    }
    // Checked whatever the trust state showed, so one call can report trouble in both files.
    ar::repository_metadata kept;
    if (!ar::parse_metadata(test_support::read_text(area + "/metadata.json"), &kept, &why))
        out.push_back("the kept metadata does not read: " + why);
    else if (allowed.count(kept.version) == 0)
        out.push_back("the kept metadata is version " + std::to_string(kept.version));
}

uint64_t check_repository(const std::string &dir, const std::string &key_hex,
                          const std::set<uint64_t> &allowed, const published_fn &published,
                          violations &out) {
    ar::trust_inputs inputs;
    inputs.directory_keys = {key_hex};
    inputs.now = time(nullptr);
    inputs.clock_floor = ar::repository_build_time();
    // An empty trust_state brings in nothing that a device has kept, so the comparison with
    // `allowed` below decides whether this version is an expected one.
    ar::trust_result result =
        ar::accept_metadata(test_support::read_text(dir + "/" + ar::METADATA_FILE_NAME),
                            test_support::read_text(dir + "/" + ar::SIGNATURES_FILE_NAME), inputs,
                            ar::trust_state{});
    if (!result.accepted) {
        out.push_back("devices refuse the repository's metadata: " + result.why);
        // Everything below is found through the metadata, so without accepted metadata there is
        // nothing more to check.
        return 0;
    }
    const ar::repository_metadata &metadata = result.metadata;
    // An unexpected version is reported, but its bundles are still checked.
    if (allowed.count(metadata.version) == 0)
        out.push_back("the repository holds metadata version " + std::to_string(metadata.version));
    for (const ar::published_bundle &bundle : metadata.bundles)
        for (const ar::published_version &v : bundle.versions) {
            std::string what = bundle.name + " " + v.content_version + ": ", why;
            ar::file_list list;
            // The list is fetched by the digest in the metadata and checked against the bundle and
            // version it is listed under.
            if (!ar::check_file_list(test_support::read_text(object_path(dir, v.file_list.sha256)),
                                     v.file_list, bundle.name, v.content_version, {}, &list,
                                     &why, repository_pages(dir))) {
                out.push_back(what + "its file list: " + why);
                continue;
            }
            tree rebuilt;
            for (const ar::file_entry &e : list.entries) {
                tree_entry entry;
                // Taken as listed: tree_difference converts only the published mode, so a list
                // entry must already say 0755 or 0644.
                entry.mode = e.mode;
                if (e.type == ar::entry_type::directory) {
                    entry.kind = 'd';
                } else if (e.type == ar::entry_type::link) {
                    entry.kind = 'l';
                    entry.mode = 0;
                    entry.content = e.target;
                } else if (!repository_file(dir, list, e, &entry.content, &why)) {
                    out.push_back(what + e.path + ": " + why);
                    // The file stays out of `rebuilt`, so the comparison below may report the same
                    // path again as missing.
                    continue;
                }
                rebuilt[e.path] = entry;
            }
            // Files can match their list and still be the wrong content, so the rebuilt tree is
            // also compared with what was published.
            const tree *expected = published(bundle.name, v.content_version);
            if (expected == nullptr)
                out.push_back(what + "was never published");
            else if (std::string d = tree_difference(*expected, rebuilt); !d.empty())
                out.push_back(what + "is not the published version: " + d);
        }
    // Returned even when violations were added; callers must look at `out` to learn whether the
    // repository passed.
    return metadata.version;
}

}  // namespace power_cut
