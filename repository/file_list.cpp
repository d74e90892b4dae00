/*
 * Reads, checks and writes the list of files, directories and links of one version.
 * check_file_list takes either a single JSON document or, for format 3, a root whose pages are
 * read one after another; both fill a file_list through parse_entries. That step looks at entries
 * one at a time, and check_entries then applies the rules that need the whole list: unique paths,
 * listed parents, total size and where links lead. *out is set only after both have passed. The
 * writing half turns the same structure back into a document or pages.
 */
#include "file_list.h"

#include <cstdio>
#include <deque>
#include <map>

#include "chunk_list.h"
#include "digest.h"
#include "repository_names.h"
#include "strict_json.h"

namespace ab_repository {

namespace {

// The manifest every version carries at its top (the local source's rule).
const char *const manifest_name = "asset_bundle.mf";
// Components looked at while resolving all the links of one list: a list
// cannot make its check cost more than this, however its links are built.
constexpr uint64_t max_link_steps = 1000000;

bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// Keeps empty components, so that callers can refuse them: "a//b" gives "a", "", "b", and "/a"
// gives "", "a". The result has at least one part, even for an empty path. Without a slash left,
// the huge count passed to substr is cut to the rest of the string.
std::vector<std::string> split_path(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string> &parts) {
    std::string path;
    for (const std::string &part : parts) path += (path.empty() ? "" : "/") + part;
    return path;
}

using entry_map = std::map<std::string, const file_entry *>;

// Resolves the link at `link` as the kernel would inside the staged tree:
// from the link's directory, component by component, following listed
// links, the link itself the first of them. False when it leaves the
// version, ends nowhere, or takes more links than the kernel follows.
bool link_stays_inside(const file_entry &link, const entry_map &entries, uint64_t *steps,
                       std::string *why) {
    // `where` is the directory reached so far, as components from the top of the version. For the
    // link "a/b/l" with the target "../c" it starts as a, b, goes back to a, and then looks up
    // "a/c".
    std::vector<std::string> where = split_path(link.path);
    where.pop_back();
    std::deque<std::string> pending;
    for (const std::string &part : split_path(link.target)) pending.push_back(part);
    unsigned links = 1;
    while (!pending.empty()) {
        // The count runs on over all links of the list, because check_entries passes the same
        // counter each time. Many links that are each cheap enough still end at the limit.
        if (++*steps > max_link_steps)
            return fail(why, "the list's links take too long to resolve");
        std::string part = pending.front();
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            // Going up is allowed as long as something is left to leave: the link "a/l" may point
            // to "../b", but the link "l" at the top may not.
            if (where.empty()) return fail(why, "leads out of the version");
            where.pop_back();
            continue;
        }
        where.push_back(part);
        auto found = entries.find(join(where));
        // Each component is looked up, not just the last, so directories on the way must be listed
        // as well.
        if (found == entries.end()) return fail(why, "leads to nothing listed");
        const file_entry &entry = *found->second;
        if (entry.type == entry_type::link) {
            // The count starts at 1 for the link being checked, so a chain of 40 links passes and
            // the 41st is refused. This also ends loops, which would otherwise never empty
            // `pending`.
            if (++links > max_links_in_a_path) return fail(why, too_many_links_reason());
            where.pop_back();
            // The target is walked from the directory holding the link, hence the name is dropped
            // from `where` first. Its components go before what is left: at a/l with the target
            // "b/c" and "x" still to come, `pending` becomes b, c, x.
            std::vector<std::string> more = split_path(entry.target);
            pending.insert(pending.begin(), more.begin(), more.end());
        } else if (entry.type == entry_type::file && !pending.empty()) {
            // A file may be the last component only. Even "." or ".." after it is refused, as the
            // kernel would refuse it.
            return fail(why, "passes through a file");
        }
    }
    return true;
}

bool check_link_target(const std::string &target, std::string *why) {
    if (target.empty()) return fail(why, "empty target");
    if (target[0] == '/') return fail(why, "absolute target");
    if (target.size() > 4095) return fail(why, "target longer than 4095 bytes");
    for (const std::string &part : split_path(target)) {
        // link_stays_inside counts on this: it would take an empty component for a name. Targets
        // such as "a//b" and "a/" are refused here.
        if (part.empty()) return fail(why, "empty component in target");
        // The byte must be unsigned: where char is signed, the bytes of UTF-8 names above 0x7f
        // would be negative and count as control bytes.
        for (unsigned char c : part)
            if (c < 0x20 || c == 0x7f) return fail(why, "control byte in target");
    }
    return true;
}

const char *type_name(entry_type type) {
    switch (type) {
        case entry_type::file: return "file";
        case entry_type::directory: return "directory";
        case entry_type::link: return "link";
    }
    // Reached only by a value outside the enum. The names above must stay the ones parse_entry
    // accepts, or a written list could not be read back.
    return "file";
}

std::string mode_text(uint32_t mode) {
    // Room for four octal digits and the closing zero, with some to spare; the mode 0644 becomes
    // "0644", the form parse_entry compares with.
    char text[8];
    snprintf(text, sizeof text, "%04o", unsigned(mode));
    return text;
}

bool parse_chunks_ref(const json &item, uint64_t file_size, object_ref *out, std::string *why) {
    const json *ref = nullptr;
    if (!get_object(item, "chunks", &ref, why)) return false;
    if (!only_fields(*ref, {"sha256", "size"}, why) ||
        !get_text(*ref, "sha256", &out->sha256, why) ||
        !get_unsigned(*ref, "size", UINT64_MAX, &out->size, why))
        return false;
    if (!is_sha256_hex(out->sha256))
        return fail(why, "\"chunks\": \"sha256\" is not 64 hex digits");
    // Refuses an oversized chunk list from its announced size alone, before it is read. A file of
    // 1 MiB may name a list of at most 8576 bytes.
    if (out->size > max_chunk_list_bytes(file_size))
        return fail(why, "a chunk list of " + std::to_string(out->size) + " bytes for a file of " +
                             std::to_string(file_size));
    return true;
}

// Format 3: how a file's content is named. An empty file names nothing; a
// file of up to MAX_INLINE_CHUNKS chunks lists them ("chunks" an array);
// any other names its chunk list ("chunks" an object).
bool parse_paged_content(const json &item, const file_entry &entry, file_list *into,
                         std::string *why) {
    // The shape of "chunks" selects the form. What is neither an object nor an array goes to
    // check_inline_chunks, which refuses it with a reason naming both forms.
    auto chunks = item.find("chunks");
    if (entry.size == 0) {
        if (chunks != item.end()) return fail(why, "an empty file names chunks");
        return true;
    }
    if (chunks == item.end()) return fail(why, "no field \"chunks\"");
    if (chunks->is_object()) return parse_chunks_ref(item, entry.size, &into->chunk_lists[entry.path], why);
    return check_inline_chunks(*chunks, entry.size, &into->inline_chunks[entry.path], why);
}

// One entry of a list of `format`, added to `into` with its chunk list.
bool parse_entry(uint32_t format, const json &item, file_list *into, std::string *why) {
    // `into` is changed along the way: chunk lists are stored under the path before the entry is
    // appended, and nothing is taken back on failure. The callers fill a local list and drop it
    // when this returns false.
    if (!item.is_object()) return fail(why, "an entry is not an object");
    file_entry out;
    std::string type;
    if (!get_text(item, "type", &type, why) || !get_text(item, "path", &out.path, why))
        return false;
    if (type == "file") {
        std::string mode;
        out.type = entry_type::file;
        bool fields_ok =
            format == FORMAT_PAGED
                ? only_fields(item, {"path", "type", "size", "mode", "sha256", "chunks"}, why)
            : format == FORMAT_CHUNKED
                ? only_fields(item, {"path", "type", "size", "mode", "sha256", "chunks"}, why)
                : only_fields(item, {"path", "type", "size", "mode", "sha256"}, why);
        if (!fields_ok || !get_unsigned(item, "size", UINT64_MAX, &out.size, why) ||
            !get_text(item, "mode", &mode, why) || !get_text(item, "sha256", &out.sha256, why))
            return false;
        // The text is compared exactly, so "644" or "0600" is refused rather than read as a
        // number.
        if (mode != "0644" && mode != "0755") return fail(why, "mode is not 0644 or 0755");
        out.mode = mode == "0644" ? 0644 : 0755;
        if (!is_sha256_hex(out.sha256)) return fail(why, "\"sha256\" is not 64 hex digits");
        // In this format even an empty file must name a chunk list; in format 3 an empty file must
        // not name chunks.
        if (format == FORMAT_CHUNKED &&
            !parse_chunks_ref(item, out.size, &into->chunk_lists[out.path], why))
            return false;
        if (format == FORMAT_PAGED && !parse_paged_content(item, out, into, why)) return false;
    } else if (type == "directory") {
        out.type = entry_type::directory;
        // Directories and links get fixed modes. The lists of allowed fields below leave out
        // "mode", so an entry cannot choose another.
        out.mode = 0755;
        if (!only_fields(item, {"path", "type"}, why)) return false;
    } else if (type == "link") {
        out.type = entry_type::link;
        out.mode = 0777;
        if (!only_fields(item, {"path", "type", "target"}, why) ||
            !get_text(item, "target", &out.target, why))
            return false;
    } else {
        return fail(why, "type \"" + type + "\" is not file, directory or link");
    }
    // The path is still unchecked at this point; check_entries looks at it once all the entries
    // are in.
    into->entries.push_back(std::move(out));
    return true;
}

// The entries of `items` (a list's or a page's), added to `into`.
bool parse_entries(uint32_t format, const json &items, file_list *into, std::string *why) {
    for (const json &item : items) {
        std::string entry_why;
        // The number runs over the whole list: after a first page of 200 entries, the third entry
        // of the next page is reported as entry 202.
        if (!parse_entry(format, item, into, &entry_why))
            return fail(why, "entry " + std::to_string(into->entries.size()) + ": " + entry_why);
    }
    return true;
}

json entry_to_json(const file_list &list, const file_entry &entry) {
    json item = {{"path", entry.path}, {"type", type_name(entry.type)}};
    if (entry.type == entry_type::file) {
        item["size"] = entry.size;
        item["mode"] = mode_text(entry.mode);
        item["sha256"] = entry.sha256;
        // The maps are keyed by path. A list reference is written from format 2 on and inline
        // chunks in format 3 only, the reference winning if a path has both. A file found in
        // neither map is written without "chunks", as format 3 needs for empty files.
        auto chunks = list.chunk_lists.find(entry.path);
        auto listed = list.inline_chunks.find(entry.path);
        if (list.format >= FORMAT_CHUNKED && chunks != list.chunk_lists.end())
            item["chunks"] = {{"sha256", chunks->second.sha256}, {"size", chunks->second.size}};
        else if (list.format == FORMAT_PAGED && listed != list.inline_chunks.end())
            item["chunks"] = inline_chunks_to_json(listed->second);
    } else if (entry.type == entry_type::link) {
        item["target"] = entry.target;
    }
    return item;
}

// The root of a format-3 list, checked alone: the pages it names.
bool parse_paged_root(const std::string &bytes, const object_ref &ref, const std::string &bundle,
                      const std::string &content_version, const content_limits &limits,
                      std::vector<page_ref> *pages, std::string *why) {
    // The JSON is parsed from `text`, the decoded root, while ref.size remains the size of the
    // stored bytes.
    std::string text, object_why;
    if (!decode_list_object(bytes, ref, limits.max_file_list_bytes, &text, &object_why))
        return fail(why, "file list: " + object_why);
    json root;
    uint64_t format = 0, entries = 0;
    std::string listed_bundle, listed_version;
    if (!parse_strict_json(text, &root, why) ||
        !get_unsigned(root, "format", UINT32_MAX, &format, why))
        return false;
    if (format != FORMAT_PAGED)
        return fail(why, "a file list in pages of format " + std::to_string(format));
    if (!only_fields(root, {"format", "bundle", "content_version", "pages"}, why) ||
        !get_text(root, "bundle", &listed_bundle, why) ||
        !get_text(root, "content_version", &listed_version, why))
        return false;
    // The digest shows only that these are the bytes asked for. This comparison refuses a
    // well-formed list that belongs to another bundle or version.
    if (listed_bundle != bundle || listed_version != content_version)
        return fail(why, "the list is of " + listed_bundle + " " + listed_version + ", not of " +
                             bundle + " " + content_version);
    // The root and its pages together hold no more than one list may.
    return parse_page_refs(root, {limits.max_entries, limits.max_file_list_bytes - ref.size},
                           pages, &entries, why);
}

bool check_paged_file_list(const std::string &bytes, const object_ref &ref,
                           const std::string &bundle, const std::string &content_version,
                           const content_limits &limits, const page_source &source,
                           file_list *out, std::string *why) {
    std::vector<page_ref> pages;
    if (!parse_paged_root(bytes, ref, bundle, content_version, limits, &pages, why)) return false;
    if (!source) return fail(why, "a file list in pages, and no way to read its pages");
    // The header fields come from the arguments, which parse_paged_root found equal to the ones in
    // the root.
    file_list list;
    list.format = FORMAT_PAGED;
    list.bundle = bundle;
    list.content_version = content_version;
    auto take = [&](const json &items, std::string *page_why) {
        return parse_entries(FORMAT_PAGED, items, &list, page_why);
    };
    // check_entries waits until the last page is read, since a parent or the target of a link may
    // be on a different page than the entry that needs it.
    if (!read_pages(pages, "entries", limits.max_file_list_bytes, source, take, why) ||
        !check_entries(list, limits, why))
        return false;
    *out = std::move(list);
    return true;
}

}  // namespace

bool is_safe_relative_path(const std::string &path, std::string *why) {
    if (path.empty() || path.size() > 4095) return fail(why, "not 1 to 4095 bytes long");
    if (path[0] == '/') return fail(why, "absolute");
    // Splitting finds a ".." anywhere in the path, and also the empty last component of "a/", so a
    // path has one spelling and duplicates can be found by comparing text.
    for (const std::string &part : split_path(path)) {
        if (part.empty()) return fail(why, "empty component");
        if (part == "." || part == "..") return fail(why, "\".\" or \"..\" component");
        if (part.size() > 255) return fail(why, "component longer than 255 bytes");
        for (unsigned char c : part)
            if (c < 0x20 || c == 0x7f) return fail(why, "control byte");
    }
    return true;
}

// Works in two passes, because entries may come in any order: the first indexes them by path and
// checks each alone, the second looks up parents and link targets in the finished index.
bool check_entries(const file_list &list, const content_limits &limits, std::string *why) {
    std::string name_why;
    if (!is_repository_name(list.bundle, &name_why)) return fail(why, "bundle name: " + name_why);
    if (!is_repository_name(list.content_version, &name_why))
        return fail(why, "content version: " + name_why);
    if (list.entries.size() > limits.max_entries)
        return fail(why, "more than " + std::to_string(limits.max_entries) + " entries");
    // Points into list.entries, so the list must not change while the index is in use.
    entry_map entries;
    uint64_t total = 0, max_total = max_listed_bytes(limits);
    for (const file_entry &entry : list.entries) {
        std::string path_why;
        if (!is_safe_relative_path(entry.path, &path_why))
            return fail(why, "path \"" + entry.path + "\": " + path_why);
        if (!entries.emplace(entry.path, &entry).second)
            return fail(why, "path \"" + entry.path + "\" listed twice");
        // The last name counts as a level: "a/b/c" has a depth of 3.
        if (split_path(entry.path).size() > limits.max_depth)
            return fail(
                why, "path \"" + entry.path + "\" deeper than " + std::to_string(limits.max_depth));
        if (entry.type == entry_type::file) {
            // `total` never passes max_total, so the subtraction cannot wrap, however large a size
            // the list claims. With 4 GiB allowed and 3 GiB counted, a file of 2 GiB is refused.
            if (entry.size > max_total - total)
                return fail(why, "more than " + std::to_string(max_total) + " bytes in all");
            total += entry.size;
        }
    }
    // One budget for all links of the list, handed to link_stays_inside by address.
    uint64_t link_steps = 0;
    for (const file_entry &entry : list.entries) {
        size_t slash = entry.path.rfind('/');
        if (slash != std::string::npos) {
            auto parent = entries.find(entry.path.substr(0, slash));
            // The parent must be a directory itself; a link to one does not do, so no entry is
            // placed through a link. Since each parent is an entry too, the whole chain up to the
            // top is covered.
            if (parent == entries.end() || parent->second->type != entry_type::directory)
                return fail(why,
                            "path \"" + entry.path + "\": its parent is not a listed directory");
        }
        if (entry.type == entry_type::link) {
            std::string link_why;
            // The target's form is checked before it is followed. A link met on the way may still
            // be unchecked, but it gets its own turn in this loop and a bad target there refuses
            // the whole list.
            if (!check_link_target(entry.target, &link_why) ||
                !link_stays_inside(entry, entries, &link_steps, &link_why))
                return fail(why, "link \"" + entry.path + "\": " + link_why);
        }
    }
    auto manifest = entries.find(manifest_name);
    if (manifest == entries.end() || manifest->second->type != entry_type::file)
        return fail(why, std::string("no file ") + manifest_name + " at the top");
    return true;
}

bool check_file_list(const std::string &bytes, const object_ref &ref, const std::string &bundle,
                     const std::string &content_version, const content_limits &limits,
                     file_list *out, std::string *why, const page_source &pages) {
    try {
        // The announced size is bounded before any work on the bytes, for both forms of the list.
        if (ref.size > limits.max_file_list_bytes)
            return fail(why, "file list larger than " + std::to_string(limits.max_file_list_bytes) +
                                 " bytes");
        // The bytes themselves tell the two forms apart. The paged form is checked against `ref`
        // in decode_list_object, the plain one by check_object below.
        if (is_list_object(bytes))
            return check_paged_file_list(bytes, ref, bundle, content_version, limits, pages, out,
                                         why);
        std::string object_why;
        if (!check_object(bytes, ref.size, ref.sha256, &object_why))
            return fail(why, "file list: " + object_why);
        json document;
        if (!parse_strict_json(bytes, &document, why)) return false;
        uint64_t format = 0;
        // The format is read before the other fields, so a list of an unknown format is refused
        // for that and not for a field that only its format has.
        if (!get_unsigned(document, "format", UINT32_MAX, &format, why)) return false;
        if (format == FORMAT_PAGED) return fail(why, "a file list of format 3 that is not in pages");
        if (format != FORMAT_FILE_LIST && format != FORMAT_CHUNKED)
            return fail(why, "unknown file list format " + std::to_string(format));
        file_list list;
        list.format = uint32_t(format);
        const json *items = nullptr;
        if (!only_fields(document, {"format", "bundle", "content_version", "entries"}, why) ||
            !get_text(document, "bundle", &list.bundle, why) ||
            !get_text(document, "content_version", &list.content_version, why) ||
            !get_array(document, "entries", &items, why))
            return false;
        if (list.bundle != bundle || list.content_version != content_version)
            return fail(why, "the list is of " + list.bundle + " " + list.content_version +
                                 ", not of " + bundle + " " + content_version);
        // check_entries has the same limit, but testing it here avoids building entries for a list
        // that is too long anyway.
        if (items->size() > limits.max_entries)
            return fail(why, "more than " + std::to_string(limits.max_entries) + " entries");
        if (!parse_entries(list.format, *items, &list, why) || !check_entries(list, limits, why))
            return false;
        *out = std::move(list);
        return true;
    } catch (const std::exception &e) {
        return fail(why, std::string("unreadable file list: ") + e.what());
    }
}

bool check_file_list_root(const std::string &bytes, const object_ref &ref,
                          const std::string &bundle, const std::string &content_version,
                          const content_limits &limits, std::vector<page_ref> *pages,
                          std::string *why) {
    try {
        // Repeats the first check of check_file_list, because parse_paged_root subtracts ref.size
        // from this limit.
        if (ref.size > limits.max_file_list_bytes)
            return fail(why, "file list larger than " + std::to_string(limits.max_file_list_bytes) +
                                 " bytes");
        return parse_paged_root(bytes, ref, bundle, content_version, limits, pages, why);
    } catch (const std::exception &e) {
        return fail(why, std::string("unreadable file list: ") + e.what());
    }
}

std::string file_list_to_json(const file_list &list) {
    json entries = json::array();
    for (const file_entry &entry : list.entries) entries.push_back(entry_to_json(list, entry));
    json document = {{"format", list.format},
                     {"bundle", list.bundle},
                     {"content_version", list.content_version},
                     {"entries", entries}};
    // The closing newline is part of the object, so it counts in the size and digest that name the
    // list.
    return document.dump(1) + "\n";
}

stored_list file_list_to_pages(const file_list &list) {
    std::vector<std::string> keys, entries;
    for (const file_entry &entry : list.entries) {
        keys.push_back(entry.path);
        // entry_to_json goes by list.format, while the root written below always says format 3.
        // The list must therefore have that format already, or its inline chunks are left out of
        // the entries.
        entries.push_back(entry_to_json(list, entry).dump());
    }
    return store_in_pages(keys, entries, "entries",
                          {{"format", FORMAT_PAGED},
                           {"bundle", list.bundle},
                           {"content_version", list.content_version}});
}

}  // namespace ab_repository
