/*
 * Stores a JSON list as a root naming compressed pages, and reads it back within limits. When
 * writing, store_in_pages cuts the entries into pages, compresses them and puts their digests,
 * sizes and counts into the root. Reading goes the other way: decode_list_object unpacks a root or
 * page after checking it against its reference, parse_page_refs takes the page references from the
 * parsed root, and read_pages fetches the pages in order, handing the entries of each to a
 * callback.
 */
#include "list_pages.h"

#include <zstd.h>

#include <memory>

#include "digest.h"

namespace ab_repository {

namespace {

// Pages are small and written once: the strongest level costs little.
constexpr int compression_level = 19;
constexpr unsigned char zstd_magic[4] = {0x28, 0xb5, 0x2f, 0xfd};

bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

bool parse_page_ref(const json &item, page_ref *out, std::string *why) {
    if (!item.is_object()) return fail(why, "not an object");
    if (!only_fields(item, {"sha256", "size", "count"}, why) ||
        !get_text(item, "sha256", &out->sha256, why) ||
        !get_unsigned(item, "size", MAX_PAGE_BYTES, &out->size, why) ||
        !get_unsigned(item, "count", MAX_PAGE_ENTRIES, &out->count, why))
        return false;
    if (!is_sha256_hex(out->sha256)) return fail(why, "\"sha256\" is not 64 hex digits");
    if (out->size == 0) return fail(why, "an empty page");
    if (out->count == 0) return fail(why, "a page of no entries");
    return true;
}

// Whether a page's key falls on a cut: its SHA-256 starts with three zero
// bits (its first hex digit is 0 or 1).
bool cuts_after(const std::string &key) { return sha256_hex(key)[0] < '2'; }

// The reference describes the compressed bytes, not the JSON, so a page can be checked before it
// is decompressed.
stored_page make_page(const std::string &text, uint64_t count) {
    stored_page page;
    page.stored = encode_list_object(text);
    page.ref = {sha256_hex(page.stored), page.stored.size(), count};
    return page;
}

}  // namespace

bool is_list_object(const std::string &bytes) {
    return bytes.size() >= sizeof zstd_magic &&
           bytes.compare(0, sizeof zstd_magic,
                         std::string(reinterpret_cast<const char *>(zstd_magic),
                                     sizeof zstd_magic)) == 0;
}

bool decode_list_object(const std::string &stored, const object_ref &ref, uint64_t max_raw,
                        std::string *text, std::string *why) {
    std::string object_why;
    if (!check_object(stored, ref.size, ref.sha256, &object_why)) return fail(why, object_why);
    if (!is_list_object(stored)) return fail(why, "not a zstd frame");
    // A frame followed by other bytes, or by a second frame, gives a smaller size here. A zstd
    // error code cannot equal the size either, so a damaged frame is refused too.
    if (ZSTD_findFrameCompressedSize(stored.data(), stored.size()) != stored.size())
        return fail(why, "not exactly one zstd frame");
    unsigned long long raw = ZSTD_getFrameContentSize(stored.data(), stored.size());
    if (raw == ZSTD_CONTENTSIZE_UNKNOWN || raw == ZSTD_CONTENTSIZE_ERROR)
        return fail(why, "a zstd frame that does not state its size");
    // The stated size is bounded before it is used to allocate, so a tiny object cannot claim a
    // huge buffer.
    if (raw > max_raw)
        return fail(why, "decompresses into " + std::to_string(raw) + " bytes, more than " +
                             std::to_string(max_raw));
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> context(ZSTD_createDCtx(),
                                                                ZSTD_freeDCtx);
    if (!context) return fail(why, "out of memory for decompression");
    // The buffer is the size the frame states: zstd stops with an error
    // rather than write past it.
    text->assign(size_t(raw), '\0');
    size_t made = ZSTD_decompressDCtx(context.get(), text->data(), text->size(), stored.data(),
                                      stored.size());
    if (ZSTD_isError(made))
        return fail(why, std::string("does not decompress: ") + ZSTD_getErrorName(made));
    if (made != raw) return fail(why, "decompresses into fewer bytes than its frame states");
    return true;
}

std::string encode_list_object(const std::string &text) {
    // ZSTD_compressBound is the worst case, so the output always fits. The one-shot ZSTD_compress
    // also writes the content size into the frame, which decode_list_object demands.
    std::string packed(ZSTD_compressBound(text.size()), '\0');
    size_t made = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(),
                                compression_level);
    // Only a lack of memory fails, and the publisher cannot go on without it.
    if (ZSTD_isError(made)) throw std::bad_alloc();
    packed.resize(made);
    return packed;
}

bool parse_page_refs(const json &root, const page_bounds &bounds, std::vector<page_ref> *out,
                     uint64_t *entries, std::string *why) {
    const json *items = nullptr;
    if (!get_array(root, "pages", &items, why)) return false;
    // A root without pages passes only when the caller's entry limit is 0.
    if (items->empty() && bounds.max_entries > 0) return fail(why, "no pages");
    std::vector<page_ref> pages;
    uint64_t count = 0, bytes = 0;
    for (size_t i = 0; i < items->size(); ++i) {
        page_ref page;
        std::string page_why;
        if (!parse_page_ref((*items)[i], &page, &page_why))
            return fail(why, "page " + std::to_string(i) + ": " + page_why);
        // count never exceeds max_entries, so subtracting on the limit's side cannot wrap, whereas
        // a sum could. With a limit of 100 and 90 entries counted, a page of 10 passes and one of
        // 11 is refused.
        if (page.count > bounds.max_entries - count)
            return fail(why, "pages of more than " + std::to_string(bounds.max_entries) +
                                 " entries");
        if (page.size > bounds.max_bytes - bytes)
            return fail(why, "pages of more than " + std::to_string(bounds.max_bytes) +
                                 " bytes");
        count += page.count;
        bytes += page.size;
        pages.push_back(std::move(page));
    }
    *out = std::move(pages);
    *entries = count;
    return true;
}

json page_refs_to_json(const std::vector<page_ref> &pages) {
    json items = json::array();
    for (const page_ref &page : pages)
        items.push_back({{"sha256", page.sha256}, {"size", page.size}, {"count", page.count}});
    return items;
}

// Pages reach `take` as they are read, before later ones are checked, so when this returns false
// `take` may already have received part of the list.
bool read_pages(const std::vector<page_ref> &pages, const char *field, uint64_t max_text_bytes,
                const page_source &source, const take_page &take, std::string *why) {
    uint64_t text_bytes = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        const page_ref &ref = pages[i];
        std::string where = "page " + std::to_string(i) + " (" + ref.sha256 + "): ";
        // One page at a time: what stays is what `take` keeps of it.
        std::string stored, text, page_why;
        json document;
        if (!source(ref, &stored, &page_why) ||
            !decode_list_object(stored, {ref.sha256, ref.size}, MAX_PAGE_BYTES, &text, &page_why))
            return fail(why, where + page_why);
        if (text.size() > max_text_bytes - text_bytes)
            return fail(why, "pages of more than " + std::to_string(max_text_bytes) +
                                 " bytes of JSON");
        text_bytes += text.size();
        const json *items = nullptr;
        if (!parse_strict_json(text, &document, &page_why) ||
            !only_fields(document, {field}, &page_why) ||
            !get_array(document, field, &items, &page_why))
            return fail(why, where + page_why);
        // parse_page_refs held the sum of these counts to the entry limit; without this test a
        // page could hold more entries than it declares and that limit would not bind.
        if (items->size() != ref.count)
            return fail(why, where + std::to_string(items->size()) + " " + field +
                                 ", its root says " + std::to_string(ref.count));
        // The entries live in `document`, which ends with this pass of the loop, so `take` must
        // copy what it keeps.
        if (!take(*items, &page_why)) return fail(why, where + page_why);
    }
    return true;
}

// keys[i] belongs to entries[i], and each entry is JSON text already, joined as it stands.
std::vector<stored_page> cut_into_pages(const std::vector<std::string> &keys,
                                        const std::vector<std::string> &entries,
                                        const char *field) {
    std::vector<stored_page> pages;
    const std::string head = std::string("{\"") + field + "\":[";
    std::string text = head;
    uint64_t count = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        text += (count == 0 ? "" : ",") + entries[i];
        ++count;
        // A page closes after the entry that meets a condition, so it may pass PAGE_CUT_BYTES by
        // up to that entry. First digits 0 and 1 are 2 of 16, so about one key in eight cuts. That
        // cut depends on the key alone: after an insertion, the pages fall back into step at the
        // next such key, and later ones keep their bytes and digests. The last entry closes its
        // page whatever its key; no entries give no pages.
        if (i + 1 == entries.size() || count == MAX_PAGE_ENTRIES ||
            text.size() - head.size() >= PAGE_CUT_BYTES || cuts_after(keys[i])) {
            pages.push_back(make_page(text + "]}", count));
            text = head;
            count = 0;
        }
    }
    return pages;
}

stored_list store_in_pages(const std::vector<std::string> &keys,
                           const std::vector<std::string> &entries, const char *field, json root) {
    stored_list stored;
    stored.pages = cut_into_pages(keys, entries, field);
    std::vector<page_ref> refs;
    for (const stored_page &page : stored.pages) refs.push_back(page.ref);
    root["pages"] = page_refs_to_json(refs);
    // The root comes after its pages because it carries their digests; its own digest thereby
    // fixes the whole list.
    stored.root_stored = encode_list_object(root.dump());
    stored.root = {sha256_hex(stored.root_stored), stored.root_stored.size()};
    return stored;
}

}  // namespace ab_repository
