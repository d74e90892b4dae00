// Lists in pages (format 3): what the publisher writes reads back the same;
// an edit changes only the pages around it, so a device fetches pages in
// proportion to what changed; and roots and pages that lie are refused
// before they cost the device more than their bounds.
#include <zstd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "chunk_list.h"
#include "chunking.h"
#include "digest.h"
#include "file_list.h"
#include "list_pages.h"

namespace ar = ab_repository;
using nlohmann::json;

namespace {

// The same seed gives the same digest again, so tests can name content that exists nowhere and
// still work out its name later. The result has the 64 hex digits that a "sha256" field holds.
std::string digest_of(const std::string &seed) { return ar::sha256_hex(seed); }

// The objects of a repository by name, as a device's page source.
struct object_store {
    // Each key is the SHA-256 of the stored bytes, except where a row below files bytes under
    // another name on purpose.
    std::map<std::string, std::string> objects;

    // Pages and root share one map, since a root is an object like its pages. A reader starts from
    // the root's name and reaches the pages through source().
    void add(const ar::stored_list &list) {
        for (const ar::stored_page &page : list.pages) objects[page.ref.sha256] = page.stored;
        objects[list.root.sha256] = list.root_stored;
    }
    // A list object of `document`, stored; its ref.
    ar::object_ref add(const json &document) {
        // The ref's digest and size are those of the encoded bytes, not of the JSON text, because
        // add_bytes sees only the encoded form.
        return add_bytes(ar::encode_list_object(document.dump()));
    }
    ar::object_ref add_bytes(const std::string &stored) {
        // Adding equal bytes twice writes the same value under the same key, so rows may build the
        // same page again.
        objects[ar::sha256_hex(stored)] = stored;
        return {ar::sha256_hex(stored), stored.size()};
    }
    // The lambda keeps a pointer to the store and looks names up when it is called. The store must
    // therefore outlive the source, and objects added after source() are still found.
    ar::page_source source() const {
        return [this](const ar::page_ref &ref, std::string *stored, std::string *why) {
            auto found = objects.find(ref.sha256);
            // The comma operator sets the reason first and then yields false, so the reader has
            // text to go with the refusal. The row of a page that cannot be had looks for this
            // word.
            if (found == objects.end()) return *why = "missing", false;
            *stored = found->second;
            return true;
        };
    }
};

// A chunk list of `count` chunks of varied sizes, the last one short.
ar::chunk_list sample_chunks(size_t count, const std::string &seed) {
    ar::chunk_list list;
    for (size_t i = 0; i < count; ++i) {
        // Sizes start at MIN_CHUNK because only the last chunk of a list may be shorter. The
        // remainder varies them: i = 1 adds 7919 and i = 8 adds 63352 % 60000 = 3352. With a count
        // of 1 the only chunk is the last one, of 1000 bytes.
        uint64_t size = i + 1 == count ? 1000 : ar::MIN_CHUNK + (i * 7919) % 60000;
        // The stored size is 0, 1 or 2 bytes below the size, so in two chunks of three the numbers
        // differ and a reader that mixed them up would fail the round trip.
        list.chunks.push_back({digest_of(seed + std::to_string(i)), size, size - i % 3});
        list.size += size;
    }
    return list;
}

// A version's list: the manifest, a directory and `files` files in it,
// empty, of a few chunks (listed in the entry) or of many (a chunk list).
ar::file_list sample_list(size_t files) {
    ar::file_list list;
    list.format = ar::FORMAT_PAGED;
    list.bundle = "maps";
    list.content_version = "1.0";
    list.entries.push_back({"asset_bundle.mf", ar::entry_type::file, 40, 0644, digest_of("mf"), ""});
    // The size is 40 in the entry, in the list and in its one chunk, because a reader refuses
    // chunks that do not add up to the file's size.
    list.inline_chunks["asset_bundle.mf"] = {40, {{digest_of("mf"), 40, 30}}};
    list.entries.push_back({"d", ar::entry_type::directory, 0, 0755, "", ""});
    for (size_t i = 0; i < files; ++i) {
        // Counting from 100000 keeps the numbers at six digits, so the paths sort as strings in
        // the order they are appended. Without it "d/f10" would sort before "d/f9".
        std::string path = "d/f" + std::to_string(100000 + i);
        // When i is a multiple of 5 the file is empty and goes into neither map. Otherwise it has
        // 1 + i % 6 chunks: i = 1 gives 2, listed in the entry, while i = 4 gives 5, over the 4 an
        // entry may list, so that file names a chunk list.
        ar::chunk_list chunks = sample_chunks(i % 5 == 0 ? 0 : 1 + i % 6, path);
        list.entries.push_back({path, ar::entry_type::file, chunks.size, 0644, digest_of(path), ""});
        // The chunk list named here is made up and is not put in any store. Reading the file list
        // still succeeds, because it takes the ref as it stands and does not fetch the object.
        if (chunks.chunks.size() > ar::MAX_INLINE_CHUNKS)
            list.chunk_lists[path] = {digest_of(path + "list"), 300};
        else if (!chunks.chunks.empty())
            list.inline_chunks[path] = chunks;
    }
    return list;
}

// The expected bundle and version are fixed as "maps" and "1.0", so a list that should be accepted
// has to carry both.
bool read_list(const object_store &store, const ar::object_ref &root, ar::file_list *out,
               std::string *why, const ar::content_limits &limits = {}) {
    auto found = store.objects.find(root.sha256);
    // A root missing from the store is passed on as empty bytes, which leaves the verdict to
    // check_file_list.
    std::string bytes = found == store.objects.end() ? "" : found->second;
    return ar::check_file_list(bytes, root, "maps", "1.0", limits, out, why, store.source());
}

std::set<std::string> page_names(const ar::stored_list &list) {
    std::set<std::string> names;
    for (const ar::stored_page &page : list.pages) names.insert(page.ref.sha256);
    return names;
}

// Counts what a device holding `before` would have to fetch: the names in `after` that it lacks.
// Pages that fell away do not count, nor does the root, which is kept outside list.pages.
size_t new_pages(const ar::stored_list &before, const ar::stored_list &after) {
    std::set<std::string> held = page_names(before);
    size_t count = 0;
    for (const std::string &name : page_names(after)) count += held.count(name) == 0;
    return count;
}

}  // namespace

TEST(PagedLists, what_the_publisher_writes_reads_back_the_same_within_the_bounds) {
    const ar::file_list list = sample_list(1000);
    const ar::stored_list stored = ar::file_list_to_pages(list);
    object_store store;
    store.add(stored);
    ar::file_list parsed;
    std::string why;
    ASSERT_TRUE(read_list(store, stored.root, &parsed, &why)) << why;
    // These three compare only the numbers of items. The contents are covered by the equal root
    // digest below, since a root names its pages by their digests and any changed entry would
    // change a page's name.
    EXPECT_EQ(parsed.entries.size(), list.entries.size());
    EXPECT_EQ(parsed.chunk_lists.size(), list.chunk_lists.size());
    EXPECT_EQ(parsed.inline_chunks.size(), list.inline_chunks.size());
    // Written again, the list is the same objects.
    EXPECT_EQ(ar::file_list_to_pages(parsed).root.sha256, stored.root.sha256);
    // The counts are added up to show that the pages together hold 1002 entries: 1000 files, the
    // manifest and the directory.
    uint64_t entries = 0;
    for (const ar::stored_page &page : stored.pages) {
        EXPECT_LE(page.ref.count, ar::MAX_PAGE_ENTRIES);
        EXPECT_LE(page.ref.size, ar::MAX_PAGE_BYTES);
        entries += page.ref.count;
    }
    EXPECT_EQ(entries, list.entries.size());
    // Cut by content, about 8 entries a page.
    EXPECT_GT(stored.pages.size(), list.entries.size() / 16);
    // For 1002 entries the two bounds mean more than 62 and fewer than 250 pages. The range is
    // wide because the cuts follow the content and page lengths vary.
    EXPECT_LT(stored.pages.size(), list.entries.size() / 4);

    const ar::chunk_list chunks = sample_chunks(3000, "big");
    const ar::stored_list chunk_pages = ar::chunk_list_to_pages(chunks);
    // The pages must be in the store before the check, which fetches them through source() by the
    // names in the root.
    store.add(chunk_pages);
    ar::chunk_list chunks_again;
    ASSERT_TRUE(ar::check_paged_chunk_list(chunk_pages.root_stored, chunk_pages.root, chunks.size,
                                           store.source(), &chunks_again, &why))
        << why;
    EXPECT_EQ(ar::chunk_list_to_json(chunks_again), ar::chunk_list_to_json(chunks));
    // Pages hold what a one-document list would, in less.
    uint64_t paged_bytes = chunk_pages.root.size;
    // The sum is of stored, compressed objects with the root included, set against the plain JSON
    // text of the same chunks.
    for (const ar::stored_page &page : chunk_pages.pages) paged_bytes += page.ref.size;
    EXPECT_LT(paged_bytes, ar::chunk_list_to_json(chunks).size() * 2 / 3);
}

// Only the pages where an edit falls are new: entries store sizes, not
// offsets, and cuts follow the entries' keys, not their positions.
TEST(PagedLists, an_edit_changes_the_pages_around_it_and_no_others) {
    struct edit {
        const char *name;
        std::function<void(std::vector<ar::chunk_ref> &)> change;
        // A single edit is allowed two pages: the one it falls in, and one more in case the new
        // key makes a cut there and splits it. Twenty edits are allowed twenty times that, 40.
        size_t most_new_pages;
    };
    const ar::chunk_ref inserted{digest_of("inserted"), ar::MIN_CHUNK, ar::MIN_CHUNK};
    const std::vector<edit> edits = {
        {"a chunk inserted at the start",
         [&](std::vector<ar::chunk_ref> &c) { c.insert(c.begin(), inserted); }, 2},
        {"a chunk inserted in the middle",
         [&](std::vector<ar::chunk_ref> &c) { c.insert(c.begin() + 1500, inserted); }, 2},
        {"a chunk inserted before the last",
         [&](std::vector<ar::chunk_ref> &c) { c.insert(c.end() - 1, inserted); }, 2},
        {"a chunk removed", [](std::vector<ar::chunk_ref> &c) { c.erase(c.begin() + 700); }, 2},
        {"a chunk changed", [&](std::vector<ar::chunk_ref> &c) { c[2222] = inserted; }, 2},
        {"twenty chunks changed, scattered",
         [&](std::vector<ar::chunk_ref> &c) {
             // The edits are 140 chunks apart, from index 50 to 50 + 19 * 140 = 2710, and a page
             // holds at most 64, so no two of them share a page.
             for (size_t i = 0; i < 20; ++i) c[50 + i * 140].sha256 = digest_of("x" + std::to_string(i));
         },
         40},
    };
    const ar::chunk_list base = sample_chunks(3000, "base");
    const ar::stored_list before = ar::chunk_list_to_pages(base);
    for (const edit &e : edits) {
        SCOPED_TRACE(e.name);
        // Each row edits a fresh copy of the base, so the edits do not add up. The copy's size
        // field is left as it was, which does not matter here because new_pages looks at page
        // names alone.
        ar::chunk_list edited = base;
        e.change(edited.chunks);
        EXPECT_LE(new_pages(before, ar::chunk_list_to_pages(edited)), e.most_new_pages);
    }

    // The same for a file list, whose pages are cut by path: a file added,
    // one removed, one changed, as a small change to a version does.
    const ar::file_list list = sample_list(1000);
    const ar::stored_list list_before = ar::file_list_to_pages(list);
    ar::file_list next = list;
    // The version is a field of the root and not of any page, so only the root becomes another
    // object.
    next.content_version = "2.0";
    EXPECT_EQ(new_pages(list_before, ar::file_list_to_pages(next)), 0u)
        << "a new version of the same content shares every page";
    // The new file is empty, so it needs no chunks in either map.
    next.entries.insert(next.entries.begin() + 500,
                        {"d/f100499a", ar::entry_type::file, 0, 0644, digest_of("new"), ""});
    // Positions count the manifest and the directory first and are shifted by the insertion, so
    // this removes "d/f100897".
    next.entries.erase(next.entries.begin() + 900);
    // Index 300 lies before both other edits and is still "d/f100298". The three edits fall in
    // different pages, and two pages for each gives the bound of 6.
    next.entries[300].sha256 = digest_of("changed");
    EXPECT_LE(new_pages(list_before, ar::file_list_to_pages(next)), 6u);
}

TEST(PagedLists, roots_and_pages_that_lie_are_refused) {
    object_store store;
    // A complete, valid entry: its one chunk holds the file's 40 bytes. Rows that reuse it are
    // thus refused for their own lie and not for the entry.
    const json manifest = {{"path", "asset_bundle.mf"}, {"type", "file"},        {"size", 40},
                           {"mode", "0644"},            {"sha256", digest_of("m")},
                           {"chunks", json::array({{{"sha256", digest_of("m")}, {"size", 40}, {"stored", 30}}})}};
    const json tiles = {{"path", "tiles"}, {"type", "directory"}};
    // Stores the page and returns the ref a root would hold, with true digest, size and count.
    // Rows then falsify single fields of a copy.
    auto page_of = [&](const json &entries) {
        ar::object_ref ref = store.add(json{{"entries", entries}});
        return json{{"sha256", ref.sha256}, {"size", ref.size}, {"count", entries.size()}};
    };
    auto root_of = [&](const json &pages) {
        return json{{"format", 3}, {"bundle", "maps"}, {"content_version", "1.0"}, {"pages", pages}};
    };
    const json good_page = page_of(json::array({manifest}));
    const json tiles_page = page_of(json::array({tiles}));

    struct lie {
        const char *name;
        // A function and not a ready string, because many rows first put objects of their own into
        // the store. It runs in the loop below, just before its root is read.
        std::function<std::string()> root;  // its stored bytes
        const char *reason;
    };
    auto stored = [&](const json &root) { return ar::encode_list_object(root.dump()); };
    // The page under test comes first and is followed by an honest one, so the root around it is
    // well formed.
    auto with_page = [&](json page) { return stored(root_of(json::array({page, tiles_page}))); };
    auto good_page_with = [&](const char *field, const json &value) {
        json page = good_page;
        page[field] = value;
        return with_page(page);
    };
    const std::string plain = ar::encode_list_object("{\"entries\":[]}");
    std::string unsized;
    {
        // A frame without its size: zstd's streaming form with the size left out.
        ZSTD_CCtx *cctx = ZSTD_createCCtx();
        // A one-call compression knows the length of its input and writes it into the frame header
        // by default, so the flag has to be turned off to get a frame without it.
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
        std::string text = json{{"entries", json::array({manifest})}}.dump();
        // The compressed form may be larger than such a short text, so the buffer gets zstd's
        // worst-case size and is cut to the real length afterwards.
        unsized.resize(ZSTD_compressBound(text.size()));
        size_t made = ZSTD_compress2(cctx, unsized.data(), unsized.size(), text.data(), text.size());
        // Freed before the assertion, which would leave the test at once and leak the context.
        ZSTD_freeCCtx(cctx);
        ASSERT_FALSE(ZSTD_isError(made));
        unsized.resize(made);
    }
    const std::vector<lie> lies = {
        {"a page whose bytes are not its name",
         [&] {
             json page = good_page;
             page["sha256"] = digest_of("elsewhere");
             // The good page's bytes are filed under the wrong name too, so the page is found and
             // has the right size. Only hashing the bytes shows the difference.
             store.objects[digest_of("elsewhere")] = store.objects[good_page["sha256"]];
             return with_page(page);
         },
         "SHA-256 differs"},
        {"a page of another size than its root says",
         [&] { return good_page_with("size", good_page["size"].get<uint64_t>() + 1); },
         "instead of"},
        {"a page larger than a page may be",
         [&] { return good_page_with("size", ar::MAX_PAGE_BYTES + 1); },
         "\"size\" is not a whole number from 0 to 131072"},
        {"a page that decompresses past the bound",
         [&] {
             // Trailing spaces are valid JSON and compress to almost nothing, so the stored size
             // is far within the bound. Decompressed, the text is 14 + 131072 = 131086 bytes, 14
             // over it.
             std::string bomb = ar::encode_list_object("{\"entries\":[]}" + std::string(ar::MAX_PAGE_BYTES, ' '));
             ar::object_ref ref = store.add_bytes(bomb);
             return with_page({{"sha256", ref.sha256}, {"size", ref.size}, {"count", 1}});
         },
         "more than 131072"},
        {"a page without its decompressed size",
         [&] {
             // This frame holds the same entry as the good page and is named honestly; the size
             // missing from its header is the only thing wrong.
             ar::object_ref ref = store.add_bytes(unsized);
             return with_page({{"sha256", ref.sha256}, {"size", ref.size}, {"count", 1}});
         },
         "does not state its size"},
        {"a page of two frames",
         [&] {
             // zstd's simple decompression call accepts several frames in a row and joins their
             // output, so a second frame is noticed only by a check made for it.
             ar::object_ref ref = store.add_bytes(store.objects[good_page["sha256"]] + plain);
             return with_page({{"sha256", ref.sha256}, {"size", ref.size}, {"count", 1}});
         },
         "not exactly one zstd frame"},
        {"a page as plain JSON",
         [&] {
             // Digest, size and count are true for these bytes, so the refusal can come only from
             // their not being compressed.
             ar::object_ref ref = store.add_bytes(json{{"entries", json::array({manifest})}}.dump());
             return with_page({{"sha256", ref.sha256}, {"size", ref.size}, {"count", 1}});
         },
         "not a zstd frame"},
        {"a page holding more entries than its root says",
         [&] {
             json page = page_of(json::array({manifest, {{"path", "x"}, {"type", "directory"}}}));
             page["count"] = 1;
             return with_page(page);
         },
         "2 entries, its root says 1"},
        {"a page of more than a page may hold",
         [&] { return good_page_with("count", ar::MAX_PAGE_ENTRIES + 1); },
         "\"count\" is not a whole number from 0 to 64"},
        {"a page of no entries", [&] { return with_page(page_of(json::array())); },
         "a page of no entries"},
        {"pages of more entries than the version may have",
         [&] {
             json pages = json::array();
             for (int i = 0; i < 3; ++i) {
                 json page = good_page;
                 // 64 is the most one page may claim, so each count passes by itself, but two
                 // pages already make 128, over the limit of 100 set below. The refusal speaks of
                 // the total, although the same page is also named three times.
                 page["count"] = 64;
                 pages.push_back(page);
             }
             return stored(root_of(pages));
         },
         "pages of more than 100 entries"},
        {"no pages", [&] { return stored(root_of(json::array())); }, "no pages"},
        {"a page naming a page",
         [&] {
             // Pages do not nest: a page may hold entries but not refs to further pages, which
             // keeps the depth of reading at one.
             ar::object_ref ref = store.add(json{{"pages", json::array({good_page})}});
             return with_page({{"sha256", ref.sha256}, {"size", ref.size}, {"count", 1}});
         },
         "unknown field \"pages\""},
        {"the root named as its own page, through a page naming it",
         [&] {
             // A root cannot name itself (its name is its digest); the page
             // it names holds a root.
             ar::object_ref inner = store.add(root_of(json::array({good_page})));
             // The expected reason names no field, because a root has several that a page may not
             // have, and which is met first is not part of the rule.
             return with_page({{"sha256", inner.sha256}, {"size", inner.size}, {"count", 1}});
         },
         "unknown field"},
        {"a chunk list's page as a file list's",
         [&] {
             ar::object_ref ref = store.add(json{{"chunks", json::array()}});
             return with_page({{"sha256", ref.sha256}, {"size", ref.size}, {"count", 1}});
         },
         "unknown field \"chunks\""},
        {"one page named twice",
         [&] { return stored(root_of(json::array({good_page, good_page, tiles_page}))); },
         "listed twice"},
        {"a root of another format", [&] {
             json root = root_of(json::array({good_page, tiles_page}));
             root["format"] = 2;
             return stored(root);
         },
         "a file list in pages of format 2"},
        {"a root of another version", [&] {
             json root = root_of(json::array({good_page, tiles_page}));
             root["content_version"] = "0.9";
             return stored(root);
         },
         "not of maps 1.0"},
        {"a root with its entries beside its pages", [&] {
             json root = root_of(json::array({good_page, tiles_page}));
             root["entries"] = json::array({manifest});
             return stored(root);
         },
         "unknown field \"entries\""},
        {"a page that cannot be had", [&] {
             json page = good_page;
             // This digest is not in the store under any row, unlike "elsewhere" above, so
             // source() itself gives the refusal.
             page["sha256"] = digest_of("nowhere");
             return with_page(page);
         },
         "missing"},
    };
    ar::content_limits limits;
    // Applies to all rows, but only the one whose counts add up to 192 depends on it.
    limits.max_entries = 100;
    for (const lie &item : lies) {
        SCOPED_TRACE(item.name);
        ar::object_ref root = store.add_bytes(item.root());
        ar::file_list list;
        // Both results are new for each row, so a reason left by an earlier row cannot satisfy the
        // search below.
        std::string why;
        EXPECT_FALSE(read_list(store, root, &list, &why, limits));
        EXPECT_NE(why.find(item.reason), std::string::npos) << why;
    }
    // The same pages, honestly named, are taken.
    ar::file_list list;
    std::string why;
    // The control for the table: the same two pages under the same limits are accepted, so the
    // refusals above come from what each row changed.
    EXPECT_TRUE(read_list(store, store.add_bytes(with_page(good_page)), &list, &why, limits)) << why;

    // The pages' objects together are within the list's own limit.
    ar::object_ref root = store.add_bytes(with_page(good_page));
    limits.max_file_list_bytes = 300;  // the root's JSON, but not the root and its pages
    // Guards the test itself: if the encoding shrank so that root and pages fitted in 300 bytes,
    // the refusal below would no longer be due.
    ASSERT_GT(root.size + good_page["size"].get<uint64_t>() + tiles_page["size"].get<uint64_t>(),
              300u);
    EXPECT_FALSE(read_list(store, root, &list, &why, limits));
    // The refusal for too many entries begins with the same words, but two entries are well within
    // 100, so this one is about bytes.
    EXPECT_NE(why.find("pages of more than"), std::string::npos) << why;
    // Without a way to read pages (a reader of one document), refused.
    EXPECT_FALSE(ar::check_file_list(store.objects[root.sha256], root, "maps", "1.0", {}, &list,
                                     &why));
    EXPECT_NE(why.find("no way to read its pages"), std::string::npos) << why;
}

TEST(PagedLists, chunks_that_lie_in_an_entry_or_in_pages_are_refused) {
    object_store store;
    const ar::chunk_list chunks = sample_chunks(120, "c");
    auto entry_with = [&](const json &content, uint64_t size) {
        // The entry is the manifest, which makes a version of one entry complete. A null content
        // leaves the field out, an array lists chunks, and an object with a digest and size names
        // a chunk list.
        json entry = {{"path", "asset_bundle.mf"}, {"type", "file"}, {"size", size},
                      {"mode", "0644"}, {"sha256", digest_of("m")}};
        if (!content.is_null()) entry["chunks"] = content;
        return entry;
    };
    // The digest comes from the size, so chunks of equal size are the same chunk.
    auto chunk = [](uint64_t size) {
        return json{{"sha256", digest_of(std::to_string(size))}, {"size", size}, {"stored", size}};
    };
    // Wraps the entry in an honest page and an honest root, so that only what the entry says of
    // its chunks can be refused.
    auto list_of = [&](const json &entry) {
        ar::object_ref page = store.add(json{{"entries", json::array({entry})}});
        json ref = {{"sha256", page.sha256}, {"size", page.size}, {"count", 1}};
        return store.add(json{{"format", 3}, {"bundle", "maps"}, {"content_version", "1.0"},
                              {"pages", json::array({ref})}});
    };
    struct lie {
        const char *name;
        json entry;
        const char *reason;
    };
    const uint64_t min = ar::MIN_CHUNK;
    // Sizes are chosen so that one rule breaks at a time. Five chunks of 4 * min + 1 bytes add up
    // exactly and are only too many; min + 10 bytes of chunks against a size of min + 11 miss by
    // one; the short chunk of 10 bytes before one of min adds up, but stands in the wrong place,
    // since only the last may be short.
    const std::vector<lie> lies = {
        {"a file without its chunks", entry_with(nullptr, 40), "no field \"chunks\""},
        {"an empty file naming chunks", entry_with(json::array({chunk(1)}), 0),
         "an empty file names chunks"},
        {"more chunks than an entry may list",
         entry_with({chunk(min), chunk(min), chunk(min), chunk(min), chunk(1)}, 4 * min + 1),
         "1 to 4 chunks"},
        {"no chunks at all", entry_with(json::array(), 40), "1 to 4 chunks"},
        {"chunks that miss the file's size", entry_with({chunk(min), chunk(10)}, min + 11),
         "the chunks hold"},
        {"a short chunk before the last", entry_with({chunk(10), chunk(min)}, min + 10),
         "shorter than"},
        {"a chunk list too large for its file",
         entry_with({{"sha256", digest_of("l")}, {"size", 100000}}, 40), "a chunk list of 100000"},
    };
    for (const lie &item : lies) {
        SCOPED_TRACE(item.name);
        ar::file_list list;
        std::string why;
        EXPECT_FALSE(read_list(store, list_of(item.entry), &list, &why));
        EXPECT_NE(why.find(item.reason), std::string::npos) << why;
    }

    // A chunk list in pages: its chunks across pages are checked as one list.
    struct paged_lie {
        const char *name;
        std::function<json()> root;
        // The size the caller knows from the file's entry. The root states a size as well, and the
        // two must agree.
        uint64_t file_size;
        const char *reason;
    };
    auto page_of = [&](const std::vector<ar::chunk_ref> &refs) {
        ar::chunk_list part{0, refs};
        ar::object_ref ref = store.add(json{{"chunks", ar::inline_chunks_to_json(part)}});
        return json{{"sha256", ref.sha256}, {"size", ref.size}, {"count", refs.size()}};
    };
    const std::vector<ar::chunk_ref> &c = chunks.chunks;
    // The 120 chunks are split into 60 and 60, because one page holds at most 64.
    const json first = page_of({c.begin(), c.begin() + 60}), rest = page_of({c.begin() + 60, c.end()});
    const ar::chunk_ref short_chunk{digest_of("short"), 100, 100};
    const std::vector<paged_lie> paged_lies = {
        {"pages that hold less than the file",
         [&] { return json{{"size", chunks.size}, {"pages", json::array({first})}}; }, chunks.size,
         "the chunks hold"},
        {"a root for another size", [&] { return json{{"size", 5}, {"pages", {first, rest}}}; },
         chunks.size, "the file has"},
        {"a short chunk ending a page before the last",
         [&] {
             // The first 59 chunks and the short one make a page of 60, and the size is corrected
             // for the swap, so the sums agree. Index 59 is the last of its page but not of the
             // 120, which shows that the rule for short chunks looks at the whole list.
             std::vector<ar::chunk_ref> head(c.begin(), c.begin() + 59);
             head.push_back(short_chunk);
             return json{{"size", chunks.size - c[59].size + 100}, {"pages", {page_of(head), rest}}};
         },
         chunks.size - c[59].size + 100, "shorter than"},
        {"pages of more chunks than the file's size allows",
         [&] { return json{{"size", 3 * min}, {"pages", {first, rest}}}; }, 3 * min,
         "pages of more than 4 entries"},
        {"a file list's page as a chunk list's",
         [&] {
             // The field's name is wrong as well as the count, and the refusal expected is the one
             // for the name.
             ar::object_ref ref = store.add(json{{"entries", json::array()}});
             json page = {{"sha256", ref.sha256}, {"size", ref.size}, {"count", 1}};
             return json{{"size", chunks.size}, {"pages", json::array({page})}};
         },
         chunks.size, "unknown field \"entries\""},
    };
    for (const paged_lie &item : paged_lies) {
        SCOPED_TRACE(item.name);
        ar::object_ref root = store.add(item.root());
        ar::chunk_list list;
        std::string why;
        // The size passed is the row's own. For the row with 3 * min bytes the bound is 4 entries,
        // while its two pages claim 120.
        EXPECT_FALSE(ar::check_paged_chunk_list(store.objects[root.sha256], root, item.file_size,
                                                store.source(), &list, &why));
        EXPECT_NE(why.find(item.reason), std::string::npos) << why;
    }
    // The control for this table: the same two pages under a root with the true size are accepted
    // and joined to 120 chunks.
    ar::object_ref root = store.add(json{{"size", chunks.size}, {"pages", {first, rest}}});
    ar::chunk_list list;
    std::string why;
    EXPECT_TRUE(ar::check_paged_chunk_list(store.objects[root.sha256], root, chunks.size,
                                           store.source(), &list, &why))
        << why;
    EXPECT_EQ(list.chunks.size(), chunks.chunks.size());
}
