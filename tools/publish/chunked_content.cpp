/*
 * Puts the content of one source file into a chunked repository and tells the caller how the file
 * list must name it. store_chunked_file reads the file once: each chunk is hashed, added to a
 * running digest of the whole file and passed to store_chunk, which reuses an existing object or
 * encodes a new one. Once digest and size match the caller's earlier values, the chunk list is
 * stored as one object, returned inline or split into pages. Pages are checked from memory through
 * pages_of before store_paged_list writes them.
 */
#include "chunked_content.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "chunking.h"
#include "digest.h"

namespace ab_publish {

namespace ar = ab_repository;

namespace {

// Returns false so that callers can report and leave in one statement; with a null `why` the text
// is dropped.
bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

void count(store_counts *counts, bool written) {
    ++(written ? counts->written : counts->present);
}

// Stores one chunk unless it is there; chunk->stored is the size of its object.
bool store_chunk(repository_writes &writes, const std::string &chunks_dir, const std::string &raw,
                 ar::chunk_ref *chunk, store_counts *counts, std::string *why) {
    // Zeroed because the size is read below only when lstat has filled it in.
    struct stat st {};
    std::string object = chunks_dir + "/" + chunk->sha256;
    // An object stored by an earlier run keeps its bytes, even where a newer
    // zstd would compress it otherwise: chunk lists already name its size.
    if (writes.stores(chunks_dir, chunk->sha256, &chunk->stored) ||
        (lstat(object.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
         uint64_t(st.st_size) <= raw.size())) {
        // The caller passes `stored` as 0, so a value still 0 means `writes` did not know the
        // chunk and lstat found it. The object is accepted when it is a regular, non-empty file no
        // larger than the raw chunk: for 65536 raw bytes, one of 40000 is reused, one of 70000
        // goes on to be encoded.
        if (chunk->stored == 0) chunk->stored = uint64_t(st.st_size);
        count(counts, false);
        return true;
    }
    std::string encoded = ar::encode_chunk(raw);
    chunk->stored = encoded.size();
    bool written = false;
    if (!writes.store_object(chunks_dir, chunk->sha256, encoded.size(), "", encoded, &written,
                             why))
        return false;
    count(counts, written);
    return true;
}

}  // namespace

bool store_paged_list(repository_writes &writes, const std::string &objects_dir,
                      const ar::stored_list &list, store_counts *objects, std::string *why) {
    // The pages go first and the root last, so a page that fails ends the call before the root
    // that names it is handed over.
    bool written = false;
    for (const ar::stored_page &page : list.pages) {
        if (!writes.store_object(objects_dir, page.ref.sha256, page.ref.size, "", page.stored,
                                 &written, why))
            return false;
        count(objects, written);
    }
    if (!writes.store_object(objects_dir, list.root.sha256, list.root.size, "", list.root_stored,
                             &written, why))
        return false;
    count(objects, written);
    return true;
}

ar::page_source pages_of(const ar::stored_list &list) {
    // The list is captured by reference, not copied, so it must outlive the returned source;
    // passing a temporary would leave it dangling. A page is found by its digest in a linear
    // search, and an unknown digest is an error.
    return [&list](const ar::page_ref &ref, std::string *stored, std::string *why) {
        for (const ar::stored_page &page : list.pages)
            if (page.ref.sha256 == ref.sha256) {
                *stored = page.stored;
                return true;
            }
        return fail(why, "not among the pages written");
    };
}

bool store_chunked_file(repository_writes &writes, const std::string &repo_dir, uint32_t format,
                        const std::string &path, const std::string &sha256, uint64_t size,
                        chunked_file *out, store_counts *objects, store_counts *chunks,
                        std::string *why) {
    std::string chunks_dir = repo_dir + "/" + ar::CHUNKS_DIR_NAME;
    std::string objects_dir = repo_dir + "/" + ar::OBJECTS_DIR_NAME;
    std::string dir_why;
    if (!ensure_directory(chunks_dir, &dir_why)) return fail(why, dir_why);
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging if a FIFO has taken the file's place.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(why, path + ": " + strerror(errno));
    ar::chunk_list list;
    list.size = size;
    ar::sha256_stream whole;
    bool read_failed = false;
    bool ok = ar::cut_file(
        fd,
        [&](const std::string &raw, uint64_t) {
            whole.update(raw.data(), raw.size());
            // The stored size starts at 0, which store_chunk relies on, and is filled in there
            // before the chunk joins the list.
            ar::chunk_ref chunk{ar::sha256_hex(raw), raw.size(), 0};
            if (!store_chunk(writes, chunks_dir, raw, &chunk, chunks, why)) return false;
            list.chunks.push_back(std::move(chunk));
            return true;
        },
        &read_failed, ar::chunk_sizes_of(format));
    // The message is built before close, which could overwrite errno. The result of fail is not
    // needed here, since `ok` decides the return below.
    if (read_failed) fail(why, path + ": " + strerror(errno));
    close(fd);
    if (!ok) return false;
    // The file was hashed in an earlier pass, so this second read has to give the same bytes. The
    // check comes before any list is built, so no list describes a file that was altered in
    // between.
    if (whole.bytes() != size || whole.finish() != sha256)
        return fail(why, path + " changed while it was published");
    *out = chunked_file{};
    if (format == ar::FORMAT_CHUNKED) {
        std::string bytes = ar::chunk_list_to_json(list);
        out->has_list = true;
        out->list = {ar::sha256_hex(bytes), bytes.size()};
        bool written = false;
        if (!writes.store_object(objects_dir, out->list.sha256, bytes.size(), "", bytes, &written,
                                 why))
            return false;
        count(objects, written);
        return true;
    }
    // Format 3: an empty file names nothing, a file of a few chunks lists
    // them in its entry.
    if (list.chunks.size() <= ar::MAX_INLINE_CHUNKS) {
        // Must be read before the list is moved from on the next line. For an empty file both
        // flags stay false.
        out->inline_chunks = !list.chunks.empty();
        out->chunks = std::move(list);
        return true;
    }
    ar::stored_list stored = ar::chunk_list_to_pages(list);
    // What a device checks, by its code, before anything is written.
    ar::chunk_list again;
    std::string check_why;
    if (!ar::check_paged_chunk_list(stored.root_stored, stored.root, size, pages_of(stored), &again,
                                    &check_why))
        return fail(why, path + ": its chunk list would be refused: " + check_why);
    // `out` is filled before the pages are stored, so it means something only when the call
    // returns true.
    out->has_list = true;
    out->list = stored.root;
    return store_paged_list(writes, objects_dir, stored, objects, why);
}

}  // namespace ab_publish
