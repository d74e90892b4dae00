// Lists in pages (format 3): a file list or a chunk list is a small root
// object naming its pages, each page an object of its own that holds up to
// MAX_PAGE_ENTRIES of the list's entries. Pages are named by the SHA-256 of
// their bytes like every object, so a page whose entries did not change
// keeps its name from one version to the next and a device that holds it
// does not fetch it again. Every list object of format 3 (root or page) is
// one zstd frame of compact JSON. Only two levels exist: a root names pages,
// a page holds entries and names no page.
#ifndef ASSET_BUNDLE_REPOSITORY_LIST_PAGES_H
#define ASSET_BUNDLE_REPOSITORY_LIST_PAGES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "metadata.h"
#include "strict_json.h"

namespace ab_repository {

// A page holds 1 to MAX_PAGE_ENTRIES entries, and its object and its
// decompressed JSON are each at most MAX_PAGE_BYTES.
constexpr uint64_t MAX_PAGE_ENTRIES = 64;
constexpr uint64_t MAX_PAGE_BYTES = 128 * 1024;

// A page as its root names it: its object and the entries it holds.
struct page_ref {
    std::string sha256;
    uint64_t size = 0;   // bytes of the object
    uint64_t count = 0;  // entries in the page
};

// Gives the stored bytes of a page (from the device's keeping or the
// origin), or false with *why. They are checked after it returns.
using page_source =
    std::function<bool(const page_ref &page, std::string *stored, std::string *why)>;

// The JSON text of a list object of format 3: `stored` must have ref's size
// and SHA-256 (checked before anything else), be exactly one zstd frame
// whose header states its decompressed size, that size at most `max_raw`,
// and decompress into exactly that many bytes.
bool decode_list_object(const std::string &stored, const object_ref &ref, uint64_t max_raw,
                        std::string *text, std::string *why);

// The stored form of a list object: `text` as one zstd frame.
std::string encode_list_object(const std::string &text);

// Whether `bytes` begin as a zstd frame does: a list object of format 3,
// never a JSON document of an earlier format.
bool is_list_object(const std::string &bytes);

// What the pages of one list may add up to.
struct page_bounds {
    uint64_t max_entries = 0;  // in all the pages
    uint64_t max_bytes = 0;    // of all the page objects, and of their JSON
};

// The field "pages" of a root: 1 or more pages (none when `max_entries` is
// 0), each of 1 to MAX_PAGE_ENTRIES entries and 1 to MAX_PAGE_BYTES bytes,
// adding up to no more than the bounds. *entries is their total.
bool parse_page_refs(const json &root, const page_bounds &bounds, std::vector<page_ref> *out,
                     uint64_t *entries, std::string *why);
json page_refs_to_json(const std::vector<page_ref> &pages);

// Reads the pages of a root through `source`, one at a time, each checked
// against its name and MAX_PAGE_BYTES before it is parsed; each must hold
// the array `field` ("entries", "chunks") and nothing else, of exactly the
// count its root names, which goes to `take`. A page named twice is read
// twice. The decompressed bytes of all the pages named (each time it is
// named) together stay within `max_text_bytes`.
using take_page = std::function<bool(const json &items, std::string *why)>;
bool read_pages(const std::vector<page_ref> &pages, const char *field, uint64_t max_text_bytes,
                const page_source &source, const take_page &take, std::string *why);

// How the publisher cuts a list into pages: after an entry whose key (a
// path, a chunk's digest) has a SHA-256 starting with three zero bits, so
// once in 8 entries on average and in the same places whatever comes
// before; and at MAX_PAGE_ENTRIES entries or once a page's entries take
// PAGE_CUT_BYTES of JSON. An edit changes the page it falls in, and the
// one after it only when it adds or removes a cut. `entries` are the
// compact JSON texts of the entries and `keys` their keys, in order; each
// page is the document {"FIELD": [entries]}. Devices do not depend on
// where the cuts fall, only on the bounds above.
constexpr uint64_t PAGE_CUT_BYTES = 64 * 1024;
struct stored_page {
    page_ref ref;
    std::string stored;
};
std::vector<stored_page> cut_into_pages(const std::vector<std::string> &keys,
                                        const std::vector<std::string> &entries,
                                        const char *field);

// A list of format 3 as the publisher stores it: its pages and its root,
// each to be stored as objects/<sha256>.
struct stored_list {
    object_ref root;
    std::string root_stored;
    std::vector<stored_page> pages;
};

// The entries cut into pages (cut_into_pages) and the root naming them:
// `root` with the field "pages" added.
stored_list store_in_pages(const std::vector<std::string> &keys,
                           const std::vector<std::string> &entries, const char *field, json root);

}  // namespace ab_repository

#endif
