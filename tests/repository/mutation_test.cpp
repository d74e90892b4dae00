// Mutated documents, a short deterministic stand-in for fuzzing: thousands
// of byte-level changes to valid metadata, signature files, file lists,
// trust states, chunk lists and chunk objects. Under ASan and UBSan this
// finds any crash or undefined behaviour in the parsers; for file lists and
// chunk lists, whatever is still accepted must keep the properties the
// device relies on.
#include <gtest/gtest.h>

#include <set>

#include "chunk_list.h"
#include "digest.h"
#include "file_list.h"
#include "metadata.h"
#include "trust.h"

namespace ar = ab_repository;

namespace {

// A pseudo-random editor of text. The same seed gives the same edits in the same order, so a
// failing round can be run again; an extra call shifts the edits after it.
struct mutator {
    // Must not start at 0: shifting and xoring zero gives zero, and every later number would be 0
    // too.
    uint64_t state;
    uint64_t next() {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    }
    // Gives 0 to n - 1, and 0 for n == 0, where the remainder would be undefined; mutate relies on
    // that once the text is empty.
    size_t below(size_t n) { return n == 0 ? 0 : size_t(next() % n); }

    // Takes its text by value, so callers keep the valid sample and start each round from it. One
    // to three edits are made, which leaves some texts close enough to valid to be accepted.
    std::string mutate(std::string text) {
        static const char tokens[][8] = {"..", "/", "\"", "{", "}", "[", "]", ",", ":",
                                         "0",  "-1", "1e9", "null", "\\u0000", "0755", "link"};
        for (int edits = 1 + int(below(3)); edits > 0; --edits) {
            // May equal text.size(): inserting and erasing are allowed there, but overwriting
            // needs an existing byte, hence the test in case 0.
            size_t at = below(text.size() + 1);
            switch (below(4)) {
            case 0:
                if (at < text.size()) text[at] = char(next());
                break;
            case 1: text.insert(at, tokens[below(sizeof tokens / sizeof tokens[0])]); break;
            case 2: text.erase(at, below(8)); break;
            default: {
                size_t from = below(text.size()), length = below(24);
                // substr makes a copy first, so the text can be inserted into itself. Copies of up
                // to 23 bytes can repeat parts of keys and values.
                text.insert(at, text.substr(from, length));
            }
            }
        }
        return text;
    }
};

const std::string hex64(64, 'a');

std::string sample_file_list() {
    ar::file_list list;
    list.bundle = "maps";
    list.content_version = "1.0";
    // The fields are path, type, size, mode, digest and target. One link leads down and one up, so
    // edits can reach the link checks as well as the path checks.
    list.entries = {
        {"asset_bundle.mf", ar::entry_type::file, 40, 0644, hex64, ""},
        {"tiles", ar::entry_type::directory, 0, 0755, "", ""},
        {"tiles/deep", ar::entry_type::directory, 0, 0755, "", ""},
        {"tiles/deep/a.bin", ar::entry_type::file, 1000, 0755, hex64, ""},
        {"current", ar::entry_type::link, 0, 0777, "", "tiles/deep/a.bin"},
        {"tiles/up", ar::entry_type::link, 0, 0777, "", "../asset_bundle.mf"},
    };
    return ar::file_list_to_json(list);
}

std::string sample_metadata() {
    ar::repository_metadata m;
    m.version = 4;
    m.expires = 2000000000;
    m.keys = {hex64};
    m.revoked = {std::string(64, 'b')};
    m.bundles = {{"maps", {{"1.0", 3, {hex64, 100}}, {"1.1", 3, {hex64, 200}}}}};
    return ar::metadata_to_json(m);
}

}  // namespace

TEST(Mutations, accepted_file_lists_keep_safe_paths_and_links) {
    const std::string valid = sample_file_list();
    mutator m{0x9e3779b97f4a7c15ull};
    int accepted = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string text = m.mutate(valid);
        ar::file_list list;
        std::string why;
        // Digest and size are taken from the mutated text; with those of the original, a changed
        // text would be refused for not being the announced one.
        if (!ar::check_file_list(text, {ar::sha256_hex(text), text.size()}, "maps", "1.0", {},
                                 &list, &why))
            continue;
        ++accepted;
        std::set<std::string> paths;
        for (const ar::file_entry &e : list.entries) {
            SCOPED_TRACE(text);
            EXPECT_TRUE(paths.insert(e.path).second) << e.path;
            EXPECT_NE(e.path[0], '/');
            // The added slashes let one search find ".." as the first, middle or last component:
            // "../x" becomes "/../x/". A name such as "a..b" does not match.
            EXPECT_EQ(("/" + e.path + "/").find("/../"), std::string::npos) << e.path;
            if (e.type == ar::entry_type::link) {
                EXPECT_NE(e.target[0], '/') << e.target;
            }
            if (e.type == ar::entry_type::file) {
                EXPECT_TRUE(e.mode == 0644 || e.mode == 0755);
            }
        }
    }
    EXPECT_GT(accepted, 0);  // the mutations do not all break the JSON
}

TEST(Mutations, mutated_metadata_signatures_and_state_never_crash_the_parsers) {
    const std::string metadata = sample_metadata();
    const std::string signatures =
        ar::signatures_to_json({{hex64, std::string(128, '0')}, {std::string(64, 'c'), ""}});
    // One entry of each kind, so the written state has something to mutate in all three parts.
    ar::trust_state state;
    state.signed_versions[hex64] = {3, hex64};
    state.learned[std::string(64, 'c')] = {hex64, ar::EARLIER_STATE_SIGNER};
    state.revoked[std::string(64, 'd')] = {hex64};
    const std::string trust = ar::trust_state_to_json(state);
    mutator m{42};
    for (int i = 0; i < 3000; ++i) {
        ar::repository_metadata parsed;
        std::vector<ar::signature> sigs;
        ar::trust_state restored;
        std::string why;
        if (ar::parse_metadata(m.mutate(metadata), &parsed, &why)) {
            EXPECT_GE(parsed.version, 1u);
            EXPECT_TRUE(parsed.format == ar::FORMAT_FILE_LIST || parsed.format == ar::FORMAT_CHUNKED);
        }
        // Both return values are ignored; these calls only have to come back without a crash.
        ar::parse_signatures(m.mutate(signatures), &sigs, &why);
        ar::parse_trust_state(m.mutate(trust), &restored, &why);
    }
}

TEST(Mutations, accepted_chunk_lists_add_up_and_mutated_chunks_stay_within_their_size) {
    ar::chunk_list list;
    const std::string text(40000, 't');
    const std::string packed = ar::encode_chunk(text);
    // Only the middle chunk has a real digest and real packed bytes, and the second loop uses it.
    // The list check is given no chunk bytes, so made-up digests do for the others. The sizes
    // 20000 + 40000 + 777 = 60777 give the total that accepted lists must still reach.
    list.chunks = {{hex64, 20000, 20000}, {ar::sha256_hex(text), text.size(), packed.size()},
                   {hex64, 777, 700}};
    list.size = 20000 + text.size() + 777;
    const std::string valid = ar::chunk_list_to_json(list);
    mutator m{0x2545f4914f6cdd1dull};
    for (int i = 0; i < 3000; ++i) {
        std::string bytes = m.mutate(valid);
        ar::chunk_list parsed;
        std::string why;
        if (!ar::check_chunk_list(bytes, {ar::sha256_hex(bytes), bytes.size()}, list.size, &parsed,
                                  &why))
            continue;
        uint64_t total = 0;
        for (const ar::chunk_ref &chunk : parsed.chunks) {
            EXPECT_GE(chunk.stored, 1u);
            EXPECT_LE(chunk.stored, chunk.size);
            total += chunk.size;
        }
        EXPECT_EQ(total, list.size) << bytes;
    }
    // Mutated zstd frames: refused or decoded into exactly the raw size,
    // never more, and never accepted unless they make the chunk's bytes.
    const ar::chunk_ref ref = list.chunks[1];
    for (int i = 0; i < 2000; ++i) {
        std::string stored = m.mutate(packed), raw, why;
        ar::chunk_ref claimed = ref;
        // Announces the mutated length, so the claim matches the bytes handed over, as long as
        // that stays below the raw size of 40000; otherwise the original stored size is kept.
        claimed.stored = stored.size() < ref.size ? stored.size() : ref.stored;
        if (ar::decode_chunk(claimed, stored, &raw, &why)) {
            EXPECT_EQ(raw, text);
        }
    }
}
