#include "chunked_content.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chunk_list.h"
#include "chunking.h"
#include "digest.h"
#include "repository_files.h"

namespace ab_publish {

namespace ar = ab_repository;

namespace {

bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// Stores one chunk unless it is there; *stored is the size of its object.
bool store_chunk(const std::string &chunks_dir, const std::string &raw, ar::chunk_ref *chunk,
                 chunk_counts *counts, std::string *why) {
    struct stat st {};
    std::string object = chunks_dir + "/" + chunk->sha256;
    // An object stored by an earlier run keeps its bytes, even where a newer
    // zstd would compress it otherwise: chunk lists already name its size.
    if (lstat(object.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        uint64_t(st.st_size) <= raw.size()) {
        chunk->stored = uint64_t(st.st_size);
        ++counts->present;
        return true;
    }
    std::string encoded = ar::encode_chunk(raw);
    chunk->stored = encoded.size();
    bool written = false;
    if (!store_object(chunks_dir, chunk->sha256, encoded.size(), "", encoded, &written, why))
        return false;
    ++(written ? counts->written : counts->present);
    return true;
}

}  // namespace

bool store_chunked_file(const std::string &repo_dir, const std::string &path,
                        const std::string &sha256, uint64_t size, ar::object_ref *list_ref,
                        bool *list_written, chunk_counts *counts, std::string *why) {
    std::string chunks_dir = repo_dir + "/" + ar::CHUNKS_DIR_NAME;
    std::string dir_why;
    if (!ensure_directory(chunks_dir, &dir_why)) return fail(why, dir_why);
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
            ar::chunk_ref chunk{ar::sha256_hex(raw), raw.size(), 0};
            if (!store_chunk(chunks_dir, raw, &chunk, counts, why)) return false;
            list.chunks.push_back(std::move(chunk));
            return true;
        },
        &read_failed);
    if (read_failed) fail(why, path + ": " + strerror(errno));
    close(fd);
    if (!ok) return false;
    if (whole.bytes() != size || whole.finish() != sha256)
        return fail(why, path + " changed while it was published");
    std::string bytes = ar::chunk_list_to_json(list);
    *list_ref = {ar::sha256_hex(bytes), bytes.size()};
    return store_object(repo_dir + "/" + ar::OBJECTS_DIR_NAME, list_ref->sha256, bytes.size(), "",
                        bytes, list_written, why);
}

}  // namespace ab_publish
