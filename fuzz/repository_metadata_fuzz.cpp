// Fuzz target: the repository's readers and checks (metadata.json, its
// signatures, file lists, chunk lists, lists in pages, the kept trust
// state), as the server applies them to what a network source serves. The
// first byte picks the reader; the rest is the file (a file list is
// preceded by the bundle and version it is announced for). A file list or
// chunk list is announced with the size and digest of the bytes given, so
// that the fuzzer reaches past the object check. A list in pages is a
// root and up to eight pages: the pages are the JSON texts the target
// stores as zstd frames (or, with the first bit of a flags byte, the
// stored bytes themselves), and in the root's text "@N" and "#N" stand for
// the name and the stored size of page N, so that the root can name them.
// Whatever the bytes, nothing crashes; what is accepted holds only safe
// paths and known modes, and written again by the publisher's writer it is
// accepted again, unchanged.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "chunk_list.h"
#include "digest.h"
#include "file_list.h"
#include "finding.h"
#include "fuzz_script.h"
#include "metadata.h"
#include "repository_names.h"
#include "signatures.h"
#include "trust.h"

namespace {

namespace repo = ab_repository;

enum reader_kind : uint8_t {
    METADATA,
    SIGNATURES,
    FILE_LIST,
    CHUNK_LIST,
    TRUST_STATE,
    PAGED_FILE_LIST,
    PAGED_CHUNK_LIST,
    KINDS
};

repo::object_ref ref_of(const std::string &bytes) {
    return repo::object_ref{repo::sha256_hex(bytes), bytes.size()};
}

void check_metadata(const std::string &bytes) {
    repo::repository_metadata metadata;
    std::string why;
    if (!repo::parse_metadata(bytes, &metadata, &why)) return;
    for (const auto &bundle : metadata.bundles) {
        FUZZ_REQUIRE(repo::find_bundle(metadata, bundle.name) == &bundle,
                     "a bundle accepted twice or not found: " + bundle.name);
        for (const auto &version : bundle.versions)
            FUZZ_REQUIRE(repo::is_sha256_hex(version.file_list.sha256),
                         "a file list named by no digest");
    }
    repo::repository_metadata again;
    FUZZ_REQUIRE(repo::parse_metadata(repo::metadata_to_json(metadata), &again, &why),
                 "accepted metadata, written again, is refused: " + why);
    FUZZ_REQUIRE(repo::metadata_to_json(again) == repo::metadata_to_json(metadata),
                 "accepted metadata reads back otherwise");
}

void check_signatures(const std::string &bytes) {
    std::vector<repo::signature> signatures;
    std::string why;
    if (!repo::parse_signatures(bytes, &signatures, &why)) return;
    FUZZ_REQUIRE(signatures.size() <= repo::MAX_SIGNATURES, "more signatures than the bound");
    for (const auto &s : signatures) FUZZ_REQUIRE(repo::is_public_key_hex(s.key), "a bad key");
    std::vector<repo::signature> again;
    FUZZ_REQUIRE(repo::parse_signatures(repo::signatures_to_json(signatures), &again, &why),
                 "accepted signatures, written again, are refused: " + why);
    FUZZ_REQUIRE(repo::signatures_to_json(again) == repo::signatures_to_json(signatures),
                 "accepted signatures read back otherwise");
}

repo::content_limits fuzz_limits() {
    repo::content_limits limits;
    limits.max_entries = 200;
    limits.max_depth = 16;
    return limits;
}

// What every accepted file list holds, whatever its format.
void require_safe_list(const repo::file_list &list, const std::string &bundle,
                       const std::string &version, const repo::content_limits &limits) {
    std::string why;
    FUZZ_REQUIRE(list.bundle == bundle && list.content_version == version,
                 "a list accepted for another bundle or version");
    FUZZ_REQUIRE(list.entries.size() <= limits.max_entries, "more entries than the limit");
    for (const auto &entry : list.entries) {
        FUZZ_REQUIRE(repo::is_safe_relative_path(entry.path, &why),
                     "an accepted list holds an unsafe path: " + entry.path);
        switch (entry.type) {
        case repo::entry_type::file:
            FUZZ_REQUIRE(entry.mode == 0644 || entry.mode == 0755, "a file of another mode");
            FUZZ_REQUIRE(repo::is_sha256_hex(entry.sha256), "a file named by no digest");
            break;
        case repo::entry_type::directory:
            FUZZ_REQUIRE(entry.mode == 0755, "a directory of another mode");
            break;
        case repo::entry_type::link:
            FUZZ_REQUIRE(!entry.target.empty() && entry.target[0] != '/',
                         "a link to an absolute target: " + entry.target);
            break;
        }
    }
}

void check_file_list(fuzz_script::reader &in) {
    const std::string bundle = in.text(300), version = in.text(300), bytes = in.rest();
    const repo::content_limits limits = fuzz_limits();
    repo::file_list list;
    std::string why;
    if (!repo::check_file_list(bytes, ref_of(bytes), bundle, version, limits, &list, &why)) return;
    require_safe_list(list, bundle, version, limits);
    const std::string written = repo::file_list_to_json(list);
    repo::file_list again;
    FUZZ_REQUIRE(repo::check_file_list(written, ref_of(written), bundle, version, limits, &again, &why),
                 "an accepted list, written again, is refused: " + why);
    FUZZ_REQUIRE(repo::file_list_to_json(again) == written, "an accepted list reads back otherwise");
}

// What every accepted chunk list holds, whatever its format.
void require_whole_chunks(const repo::chunk_list &list, uint64_t file_size) {
    uint64_t total = 0;
    for (const auto &chunk : list.chunks) {
        FUZZ_REQUIRE(chunk.size >= 1 && chunk.stored <= chunk.size, "a chunk of a bad size");
        FUZZ_REQUIRE(repo::is_sha256_hex(chunk.sha256), "a chunk named by no digest");
        total += chunk.size;
    }
    FUZZ_REQUIRE(total == file_size && list.size == file_size, "chunks that miss the file's size");
}

void check_chunk_list(fuzz_script::reader &in) {
    const uint64_t file_size = in.u32();
    const std::string bytes = in.rest();
    repo::chunk_list list;
    std::string why;
    if (!repo::check_chunk_list(bytes, ref_of(bytes), file_size, &list, &why)) return;
    require_whole_chunks(list, file_size);
    const std::string written = repo::chunk_list_to_json(list);
    repo::chunk_list again;
    FUZZ_REQUIRE(repo::check_chunk_list(written, ref_of(written), file_size, &again, &why),
                 "an accepted chunk list, written again, is refused: " + why);
    FUZZ_REQUIRE(repo::chunk_list_to_json(again) == written, "a chunk list reads back otherwise");
}

// A root and its pages from the input: the pages' stored bytes by name,
// and the root's stored bytes with "@N" and "#N" replaced.
struct paged_input {
    std::map<std::string, std::string> objects;
    std::string root;

    explicit paged_input(fuzz_script::reader &in) {
        const bool stored_as_given = (in.byte() & 1) != 0;
        std::string root_text = in.text(4096);
        std::vector<repo::object_ref> pages;
        for (unsigned n = in.byte() % 9; n > 0 && !in.done(); --n) {
            std::string page = in.text(4096);
            if (!stored_as_given) page = repo::encode_list_object(page);
            objects[repo::sha256_hex(page)] = page;
            pages.push_back(ref_of(page));
        }
        std::string text;
        for (size_t i = 0; i < root_text.size(); ++i) {
            size_t page = i + 1 < root_text.size() ? size_t(root_text[i + 1] - '1') : 9;
            if ((root_text[i] == '@' || root_text[i] == '#') && page < pages.size()) {
                text += root_text[i] == '@' ? pages[page].sha256 : std::to_string(pages[page].size);
                ++i;
            } else {
                text += root_text[i];
            }
        }
        root = repo::encode_list_object(text);
    }

    repo::page_source source() const { return source_of(objects); }

    static repo::page_source source_of(const std::map<std::string, std::string> &objects) {
        return [&objects](const repo::page_ref &ref, std::string *stored, std::string *why) {
            auto found = objects.find(ref.sha256);
            if (found == objects.end()) return *why = "no such page", false;
            *stored = found->second;
            return true;
        };
    }
};

std::map<std::string, std::string> objects_of(const repo::stored_list &list) {
    std::map<std::string, std::string> objects;
    for (const repo::stored_page &page : list.pages) objects[page.ref.sha256] = page.stored;
    return objects;
}

void check_paged_file_list(fuzz_script::reader &in) {
    const std::string bundle = in.text(300), version = in.text(300);
    const paged_input input(in);
    const repo::content_limits limits = fuzz_limits();
    repo::file_list list;
    std::string why;
    if (!repo::check_file_list(input.root, ref_of(input.root), bundle, version, limits, &list,
                               &why, input.source()))
        return;
    require_safe_list(list, bundle, version, limits);
    FUZZ_REQUIRE(list.format == repo::FORMAT_PAGED, "a list in pages of another format");
    const repo::stored_list written = repo::file_list_to_pages(list);
    const std::map<std::string, std::string> objects = objects_of(written);
    repo::file_list again;
    FUZZ_REQUIRE(repo::check_file_list(written.root_stored, written.root, bundle, version, limits,
                                       &again, &why, paged_input::source_of(objects)),
                 "an accepted list in pages, written again, is refused: " + why);
    FUZZ_REQUIRE(repo::file_list_to_pages(again).root.sha256 == written.root.sha256,
                 "an accepted list in pages reads back otherwise");
}

void check_paged_chunk_list(fuzz_script::reader &in) {
    const uint64_t file_size = in.u32();
    const paged_input input(in);
    repo::chunk_list list;
    std::string why;
    if (!repo::check_paged_chunk_list(input.root, ref_of(input.root), file_size, input.source(),
                                      &list, &why))
        return;
    require_whole_chunks(list, file_size);
    const repo::stored_list written = repo::chunk_list_to_pages(list);
    const std::map<std::string, std::string> objects = objects_of(written);
    repo::chunk_list again;
    FUZZ_REQUIRE(repo::check_paged_chunk_list(written.root_stored, written.root, file_size,
                                              paged_input::source_of(objects), &again, &why),
                 "an accepted chunk list in pages, written again, is refused: " + why);
    FUZZ_REQUIRE(repo::chunk_list_to_json(again) == repo::chunk_list_to_json(list),
                 "an accepted chunk list in pages reads back otherwise");
}

void check_trust_state(const std::string &bytes) {
    repo::trust_state state;
    std::string why;
    if (!repo::parse_trust_state(bytes, &state, &why)) return;
    repo::trust_state again;
    FUZZ_REQUIRE(repo::parse_trust_state(repo::trust_state_to_json(state), &again, &why),
                 "an accepted trust state, written again, is refused: " + why);
    FUZZ_REQUIRE(repo::trust_state_to_json(again) == repo::trust_state_to_json(state),
                 "a trust state reads back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_script::reader in(data, size);
    switch (in.byte() % KINDS) {
    case METADATA: check_metadata(in.rest()); break;
    case SIGNATURES: check_signatures(in.rest()); break;
    case FILE_LIST: check_file_list(in); break;
    case CHUNK_LIST: check_chunk_list(in); break;
    case TRUST_STATE: check_trust_state(in.rest()); break;
    case PAGED_FILE_LIST: check_paged_file_list(in); break;
    case PAGED_CHUNK_LIST: check_paged_chunk_list(in); break;
    }
    return 0;
}
