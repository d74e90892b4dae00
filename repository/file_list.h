// The file list of one published version: every entry of the version's tree
// with its type, and for files their size, mode and SHA-256 (the name of
// their object). The checks are those of the local source's content rules,
// applied to the list before a byte of content is fetched.
#ifndef ASSET_BUNDLE_REPOSITORY_FILE_LIST_H
#define ASSET_BUNDLE_REPOSITORY_FILE_LIST_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chunk_list.h"
#include "content_limits.h"
#include "list_pages.h"
#include "metadata.h"

namespace ab_repository {

enum class entry_type { file, directory, link };

struct file_entry {
    std::string path;  // relative, "/"-separated, no "." or ".." components
    entry_type type = entry_type::file;
    uint64_t size = 0;     // files
    uint32_t mode = 0644;  // files: 0644 or 0755; directories 0755; links 0777
    std::string sha256;    // files
    std::string target;    // links: relative, resolves inside the version
};

struct file_list {
    uint32_t format = FORMAT_FILE_LIST;
    std::string bundle;
    std::string content_version;
    std::vector<file_entry> entries;
    // Formats 2 and 3: each file's chunk list (chunk_list.h), by the file's
    // path. Format 3 names none for an empty file, and lists the chunks of
    // a file of at most MAX_INLINE_CHUNKS chunks in its entry instead
    // (`inline_chunks`).
    std::map<std::string, object_ref> chunk_lists;
    std::map<std::string, chunk_list> inline_chunks;
};

// The file list in `bytes`, announced by the metadata as `ref` for
// `bundle` at `content_version`. Refused (with *why) unless: the bytes
// match ref's size and digest and the limit; the shape is right; the list
// names this bundle and version; every path is safe and listed once; every
// parent is a listed directory; the manifest is a file at the top; every
// link resolves, through the listed tree, to a listed entry inside the
// version, following at most max_links_in_a_path links as the kernel
// does; the entry count, depth and total size (max_listed_bytes) are
// within the limits.
// A format-2 list's files each name a chunk list (its size within
// max_chunk_list_bytes of the file's size); a format-1 list's name none.
// A format-3 list (list_pages.h) is a root whose pages `pages` gives; its
// root and pages together are within the list's size limit, their entries
// within the entry limit; each of its non-empty files names either a chunk
// list or its 1 to MAX_INLINE_CHUNKS chunks, with the checks of a chunk
// list.
bool check_file_list(const std::string &bytes, const object_ref &ref, const std::string &bundle,
                     const std::string &content_version, const content_limits &limits,
                     file_list *out, std::string *why, const page_source &pages = {});

// The pages a format-3 list's root names, with the checks of its root
// alone: what a device fetches before it can check the whole list.
bool check_file_list_root(const std::string &bytes, const object_ref &ref,
                          const std::string &bundle, const std::string &content_version,
                          const content_limits &limits, std::vector<page_ref> *pages,
                          std::string *why);

// The same checks on a list not yet written down (the publisher's).
bool check_entries(const file_list &list, const content_limits &limits, std::string *why);

// The list as the publisher writes it: formats 1 and 2 as one document,
// format 3 in pages, cut as cut_into_pages does by path.
std::string file_list_to_json(const file_list &list);
stored_list file_list_to_pages(const file_list &list);

// A relative path the device may create: 1 to 4095 bytes, components of 1
// to 255 bytes, none "." or "..", no empty component, no byte below 0x20
// and no 0x7F.
bool is_safe_relative_path(const std::string &path, std::string *why);

}  // namespace ab_repository

#endif
