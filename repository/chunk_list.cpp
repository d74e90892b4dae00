/*
 * Reads, checks and writes the list of chunks that make up one file, and turns a single chunk into
 * its stored object and back. A list comes in three forms: a JSON object of its own, an array
 * inside a file's entry, or a root that names pages. All three pass their chunks through
 * add_chunks, which keeps a running total, and then all_bytes_held, so the same rules hold for
 * each. The checks build a local list and move it to *out last, so a refused list leaves *out as
 * it was.
 */
#include "chunk_list.h"

#include <zstd.h>

#include <memory>

#include "chunking.h"
#include "digest.h"
#include "strict_json.h"

namespace ab_repository {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this file.
const char *const CHUNKS_DIR_NAME = "chunks";

namespace {

// A chunk's entry is under 100 bytes; the rest is the frame of the list.
constexpr uint64_t max_entry_bytes = 128;
constexpr uint64_t max_frame_bytes = 256;
// Readers do not depend on the level. Another one would change the stored sizes of chunks but not
// their names, which are digests of the raw bytes.
constexpr int compression_level = 3;

bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// Checks what one chunk can show by itself. The minimum size is left to add_chunks, since a short
// chunk is allowed in the last place and only the list knows which chunk that is.
bool parse_chunk(const json &item, chunk_ref *out, std::string *why) {
    if (!item.is_object()) return fail(why, "not an object");
    if (!only_fields(item, {"sha256", "size", "stored"}, why) ||
        !get_text(item, "sha256", &out->sha256, why) ||
        !get_unsigned(item, "size", MAX_CHUNK, &out->size, why) ||
        !get_unsigned(item, "stored", MAX_CHUNK, &out->stored, why))
        return false;
    if (!is_sha256_hex(out->sha256)) return fail(why, "\"sha256\" is not 64 hex digits");
    if (out->size == 0) return fail(why, "an empty chunk");
    // A stored size equal to the raw size marks a raw object and a smaller one a compressed
    // object, so a larger one has no meaning.
    if (out->stored == 0 || out->stored > out->size)
        return fail(why, "stored in " + std::to_string(out->stored) + " bytes, for " +
                             std::to_string(out->size) + " raw bytes");
    return true;
}

json chunk_to_json(const chunk_ref &chunk) {
    return {{"sha256", chunk.sha256}, {"size", chunk.size}, {"stored", chunk.stored}};
}

// The chunks of `items` added to *list, checked as they come: sizes within
// the bounds, only the last chunk of the file shorter than MIN_CHUNK, no
// more bytes than the file has.
bool add_chunks(const json &items, uint64_t file_size, chunk_list *list, uint64_t *total,
                std::string *why) {
    for (size_t i = 0; i < items.size(); ++i) {
        chunk_ref chunk;
        std::string chunk_why;
        // The position in the whole list, not in `items`: for a paged list this function runs once
        // per page and adds to the same list.
        size_t at = list->chunks.size();
        if (!parse_chunk(items[i], &chunk, &chunk_why))
            return fail(why, "chunk " + std::to_string(at) + ": " + chunk_why);
        // A short chunk is accepted when it comes and refused when another follows it, even on the
        // next page. With sizes 20000, 5000, 15000 the third chunk fails here and the reason names
        // chunk 1, as 5000 is less than 16384.
        if (at > 0 && list->chunks.back().size < MIN_CHUNK)
            return fail(why, "chunk " + std::to_string(at - 1) + " is shorter than " +
                                 std::to_string(MIN_CHUNK) + " bytes and not the last");
        // *total never exceeds file_size, so the subtraction cannot wrap, whereas adding first
        // could. For a file of 40000 bytes with 30000 counted, a chunk of 10000 fits and one of
        // 10001 is refused.
        if (chunk.size > file_size - *total)
            return fail(why, "the chunks hold more than the file's " + std::to_string(file_size) +
                                 " bytes");
        *total += chunk.size;
        list->chunks.push_back(std::move(chunk));
    }
    return true;
}

// add_chunks stops a list that holds too much; this catches one that ends too early. It can run
// only after the last page is in.
bool all_bytes_held(uint64_t total, uint64_t file_size, std::string *why) {
    if (total == file_size) return true;
    return fail(why, "the chunks hold " + std::to_string(total) + " bytes, the file " +
                         std::to_string(file_size));
}

// True means refused, the reverse of the other checks here, so callers return false when this
// returns true.
bool list_too_large(const object_ref &ref, uint64_t file_size, std::string *why) {
    if (ref.size <= max_chunk_list_bytes(file_size)) return false;
    fail(why, "chunk list of " + std::to_string(ref.size) + " bytes, more than a file of " +
                  std::to_string(file_size) + " bytes needs");
    return true;
}

bool parse_paged_root(const std::string &bytes, const object_ref &ref, uint64_t file_size,
                      std::vector<page_ref> *pages, std::string *why) {
    if (list_too_large(ref, file_size, why)) return false;
    std::string text, object_why;
    // Everything after this reads `text`, the decoded list, and no longer `bytes`.
    if (!decode_list_object(bytes, ref, max_chunk_list_bytes(file_size), &text, &object_why))
        return fail(why, "chunk list: " + object_why);
    json root;
    uint64_t size = 0, count = 0;
    if (!parse_strict_json(text, &root, why) || !only_fields(root, {"size", "pages"}, why) ||
        !get_unsigned(root, "size", UINT64_MAX, &size, why))
        return false;
    if (size != file_size)
        return fail(why, "chunk list for " + std::to_string(size) + " bytes, the file has " +
                             std::to_string(file_size));
    if (size == 0) return fail(why, "a chunk list in pages for an empty file");
    // Every chunk but the last has MIN_CHUNK bytes or more.
    page_bounds bounds{file_size / MIN_CHUNK + 1, max_chunk_list_bytes(file_size) - ref.size};
    return parse_page_refs(root, bounds, pages, &count, why);
}

}  // namespace

uint64_t max_chunk_list_bytes(uint64_t file_size) {
    // The + 1 covers a short last chunk, and an empty file too. For 1 MiB this gives 256 + 128 *
    // 65 = 8576 bytes, for an empty file 384.
    return max_frame_bytes + max_entry_bytes * (file_size / MIN_CHUNK + 1);
}

bool check_chunk_list(const std::string &bytes, const object_ref &ref, uint64_t file_size,
                      chunk_list *out, std::string *why) {
    try {
        // The cheap checks come first: the announced size against the bound, then the length and
        // digest of the bytes. The JSON parser meets only bytes that match `ref`.
        if (list_too_large(ref, file_size, why)) return false;
        std::string object_why;
        if (!check_object(bytes, ref.size, ref.sha256, &object_why))
            return fail(why, "chunk list: " + object_why);
        json document;
        if (!parse_strict_json(bytes, &document, why)) return false;
        chunk_list list;
        const json *items = nullptr;
        if (!only_fields(document, {"size", "chunks"}, why) ||
            !get_unsigned(document, "size", UINT64_MAX, &list.size, why) ||
            !get_array(document, "chunks", &items, why))
            return false;
        if (list.size != file_size)
            return fail(why, "chunk list for " + std::to_string(list.size) +
                                 " bytes, the file has " + std::to_string(file_size));
        uint64_t total = 0;
        // An empty file passes with an empty array, as the total of 0 then equals its size.
        if (!add_chunks(*items, file_size, &list, &total, why) ||
            !all_bytes_held(total, file_size, why))
            return false;
        *out = std::move(list);
        return true;
    } catch (const std::exception &e) {
        // Exceptions from the JSON library, or from running out of memory, become a refusal with a
        // reason, so callers have only the result to look at.
        return fail(why, std::string("unreadable chunk list: ") + e.what());
    }
}

std::string chunk_list_to_json(const chunk_list &list) {
    return json{{"size", list.size}, {"chunks", inline_chunks_to_json(list)}}.dump() + "\n";
}

bool check_inline_chunks(const json &items, uint64_t file_size, chunk_list *out,
                         std::string *why) {
    // Nothing is caught in this function, so an exception reaches the caller; check_file_list
    // turns it into a refusal. An empty file cannot pass: at least one chunk is required, and each
    // holds a byte or more.
    if (!items.is_array() || items.empty() || items.size() > MAX_INLINE_CHUNKS)
        return fail(why, "\"chunks\" is neither a chunk list nor 1 to " +
                             std::to_string(MAX_INLINE_CHUNKS) + " chunks");
    chunk_list list;
    list.size = file_size;
    uint64_t total = 0;
    if (!add_chunks(items, file_size, &list, &total, why) ||
        !all_bytes_held(total, file_size, why))
        return false;
    *out = std::move(list);
    return true;
}

json inline_chunks_to_json(const chunk_list &list) {
    json chunks = json::array();
    for (const chunk_ref &chunk : list.chunks) chunks.push_back(chunk_to_json(chunk));
    return chunks;
}

bool check_paged_chunk_list(const std::string &bytes, const object_ref &ref, uint64_t file_size,
                            const page_source &source, chunk_list *out, std::string *why) {
    try {
        std::vector<page_ref> pages;
        if (!parse_paged_root(bytes, ref, file_size, &pages, why)) return false;
        // Asked after the root is checked, so a bad root is reported as such even when there is no
        // page source.
        if (!source) return fail(why, "a chunk list in pages, and no way to read its pages");
        chunk_list list;
        list.size = file_size;
        uint64_t total = 0;
        // Shares `list` and `total` across the pages, which makes the size rules hold over page
        // borders.
        auto take = [&](const json &items, std::string *page_why) {
            return add_chunks(items, file_size, &list, &total, page_why);
        };
        if (!read_pages(pages, "chunks", max_chunk_list_bytes(file_size), source, take, why) ||
            !all_bytes_held(total, file_size, why))
            return false;
        *out = std::move(list);
        return true;
    } catch (const std::exception &e) {
        return fail(why, std::string("unreadable chunk list: ") + e.what());
    }
}

bool check_chunk_list_root(const std::string &bytes, const object_ref &ref, uint64_t file_size,
                           std::vector<page_ref> *pages, std::string *why) {
    try {
        return parse_paged_root(bytes, ref, file_size, pages, why);
    } catch (const std::exception &e) {
        return fail(why, std::string("unreadable chunk list: ") + e.what());
    }
}

stored_list chunk_list_to_pages(const chunk_list &list) {
    // The two vectors run in parallel: keys[i] is the digest of the chunk whose JSON text is
    // entries[i].
    std::vector<std::string> keys, entries;
    for (const chunk_ref &chunk : list.chunks) {
        keys.push_back(chunk.sha256);
        entries.push_back(chunk_to_json(chunk).dump());
    }
    return store_in_pages(keys, entries, "chunks", {{"size", list.size}});
}

bool decode_chunk(const chunk_ref &chunk, const std::string &stored, std::string *raw,
                  std::string *why) {
    // Checked again here because the chunk may not have come through parse_chunk. It keeps the
    // buffer allocated below within MAX_CHUNK.
    if (chunk.size == 0 || chunk.size > MAX_CHUNK || chunk.stored > chunk.size)
        return fail(why, "chunk " + chunk.sha256 + ": sizes no chunk list may give");
    if (stored.size() != chunk.stored)
        return fail(why, "chunk " + chunk.sha256 + ": " + std::to_string(stored.size()) +
                             " bytes stored instead of " + std::to_string(chunk.stored));
    if (!chunk.compressed()) {
        *raw = stored;
    } else {
        // The output buffer is the raw size: zstd stops with an error rather
        // than write a byte past it, however the frame is made.
        std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> context(ZSTD_createDCtx(),
                                                                    ZSTD_freeDCtx);
        if (!context) return fail(why, "out of memory for decompression");
        // From here on *raw is changed even when the function then fails, so its content counts
        // only after a true result.
        raw->assign(chunk.size, '\0');
        size_t made = ZSTD_decompressDCtx(context.get(), raw->data(), raw->size(), stored.data(),
                                          stored.size());
        if (ZSTD_isError(made))
            return fail(why, "chunk " + chunk.sha256 + " does not decompress into its " +
                                 std::to_string(chunk.size) + " bytes: " +
                                 ZSTD_getErrorName(made));
        // A frame may be valid and yet hold less than the chunk; the rest of the buffer would then
        // be zero bytes that nobody stored.
        if (made != chunk.size)
            return fail(why, "chunk " + chunk.sha256 + " decompresses into " +
                                 std::to_string(made) + " bytes, not " +
                                 std::to_string(chunk.size));
    }
    // The name covers the raw bytes, so one comparison serves both ways of storing and also
    // catches a wrong chunk of the right size.
    if (sha256_hex(*raw) != chunk.sha256)
        return fail(why, "chunk " + chunk.sha256 + ": the SHA-256 of its bytes differs");
    return true;
}

std::string encode_chunk(const std::string &raw) {
    std::string packed(ZSTD_compressBound(raw.size()), '\0');
    size_t made =
        ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), compression_level);
    // Equal length must return the raw bytes as well: compressed() tells the two kinds apart by
    // stored < size, and a frame as long as its chunk would be read as raw. A compression error
    // also falls back to raw.
    if (ZSTD_isError(made) || made >= raw.size()) return raw;
    packed.resize(made);
    return packed;
}

}  // namespace ab_repository
