#include "chunk_list.h"

#include <zstd.h>

#include <memory>

#include "chunking.h"
#include "digest.h"
#include "strict_json.h"

namespace ab_repository {

const char *const CHUNKS_DIR_NAME = "chunks";

namespace {

// A chunk's entry is under 100 bytes; the rest is the frame of the list.
constexpr uint64_t max_entry_bytes = 128;
constexpr uint64_t max_frame_bytes = 256;
constexpr int compression_level = 3;

bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

bool parse_chunk(const json &item, chunk_ref *out, std::string *why) {
    if (!item.is_object()) return fail(why, "not an object");
    if (!only_fields(item, {"sha256", "size", "stored"}, why) ||
        !get_text(item, "sha256", &out->sha256, why) ||
        !get_unsigned(item, "size", MAX_CHUNK, &out->size, why) ||
        !get_unsigned(item, "stored", MAX_CHUNK, &out->stored, why))
        return false;
    if (!is_sha256_hex(out->sha256)) return fail(why, "\"sha256\" is not 64 hex digits");
    if (out->size == 0) return fail(why, "an empty chunk");
    if (out->stored == 0 || out->stored > out->size)
        return fail(why, "stored in " + std::to_string(out->stored) + " bytes, for " +
                             std::to_string(out->size) + " raw bytes");
    return true;
}

}  // namespace

uint64_t max_chunk_list_bytes(uint64_t file_size) {
    return max_frame_bytes + max_entry_bytes * (file_size / MIN_CHUNK + 1);
}

bool check_chunk_list(const std::string &bytes, const object_ref &ref, uint64_t file_size,
                      chunk_list *out, std::string *why) {
    try {
        if (ref.size > max_chunk_list_bytes(file_size))
            return fail(why, "chunk list of " + std::to_string(ref.size) +
                                 " bytes, more than a file of " + std::to_string(file_size) +
                                 " bytes needs");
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
        for (size_t i = 0; i < items->size(); ++i) {
            chunk_ref chunk;
            std::string chunk_why;
            if (!parse_chunk((*items)[i], &chunk, &chunk_why))
                return fail(why, "chunk " + std::to_string(i) + ": " + chunk_why);
            if (i + 1 < items->size() && chunk.size < MIN_CHUNK)
                return fail(why, "chunk " + std::to_string(i) + " is shorter than " +
                                     std::to_string(MIN_CHUNK) + " bytes and not the last");
            if (chunk.size > file_size - total)
                return fail(why, "the chunks hold more than the file's " +
                                     std::to_string(file_size) + " bytes");
            total += chunk.size;
            list.chunks.push_back(std::move(chunk));
        }
        if (total != file_size)
            return fail(why, "the chunks hold " + std::to_string(total) + " bytes, the file " +
                                 std::to_string(file_size));
        *out = std::move(list);
        return true;
    } catch (const std::exception &e) {
        return fail(why, std::string("unreadable chunk list: ") + e.what());
    }
}

std::string chunk_list_to_json(const chunk_list &list) {
    json chunks = json::array();
    for (const chunk_ref &chunk : list.chunks)
        chunks.push_back({{"sha256", chunk.sha256}, {"size", chunk.size}, {"stored", chunk.stored}});
    return json{{"size", list.size}, {"chunks", chunks}}.dump() + "\n";
}

bool decode_chunk(const chunk_ref &chunk, const std::string &stored, std::string *raw,
                  std::string *why) {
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
        raw->assign(chunk.size, '\0');
        size_t made = ZSTD_decompressDCtx(context.get(), raw->data(), raw->size(), stored.data(),
                                          stored.size());
        if (ZSTD_isError(made))
            return fail(why, "chunk " + chunk.sha256 + " does not decompress into its " +
                                 std::to_string(chunk.size) + " bytes: " +
                                 ZSTD_getErrorName(made));
        if (made != chunk.size)
            return fail(why, "chunk " + chunk.sha256 + " decompresses into " +
                                 std::to_string(made) + " bytes, not " +
                                 std::to_string(chunk.size));
    }
    if (sha256_hex(*raw) != chunk.sha256)
        return fail(why, "chunk " + chunk.sha256 + ": the SHA-256 of its bytes differs");
    return true;
}

std::string encode_chunk(const std::string &raw) {
    std::string packed(ZSTD_compressBound(raw.size()), '\0');
    size_t made =
        ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), compression_level);
    if (ZSTD_isError(made) || made >= raw.size()) return raw;
    packed.resize(made);
    return packed;
}

}  // namespace ab_repository
