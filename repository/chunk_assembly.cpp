/*
 * Finds a file's chunks on the device and builds the file from them and from fetched ones.
 * index_tree, index_file and index_listed_file fill a chunk_index with locations; missing_chunks
 * compares chunk lists with it, and assemble_file writes a new file through assemble_into. The
 * index only says where to look: read_indexed_chunk hashes the bytes again, and a miss there leads
 * to a fetch, so an outdated location does not by itself end the assembly. Each chunk is written
 * out and added to a running SHA-256, which is compared once the list is done.
 */
#include "chunk_assembly.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "chunking.h"
#include "digest.h"
#include "file_io.h"

namespace ab_repository {

namespace {

// Returns false in every case so that callers can return its result directly; a null `why` drops
// the text.
bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

bool fail_errno(std::string *why, const std::string &what) {
    return fail(why, what + ": " + strerror(errno));
}

class file_descriptor {
public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The raw bytes of a chunk the index locates, if they still have its hash.
bool read_local_chunk(const chunk_ref &chunk, const std::string &path, const chunk_location &where,
                      std::string *raw) {
    if (where.size != chunk.size) return false;
    file_descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return false;
    // From here on *raw is overwritten, so after a false return its content must not be used.
    raw->assign(chunk.size, '\0');
    return read_at(fd.get(), raw->data(), raw->size(), where.offset) == ssize_t(chunk.size) &&
           sha256_hex(*raw) == chunk.sha256;
}

}  // namespace

bool index_file(const std::string &path, const chunk_sizes &sizes, chunk_index *index,
                std::string *why) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and fstat on the open
    // descriptor checks the same file that is then read.
    file_descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return fail_errno(why, path);
    if (!S_ISREG(st.st_mode)) return fail(why, path + ": not a regular file");
    if (index->files.size() >= UINT32_MAX) return fail(why, "too many files to index");
    uint32_t file = uint32_t(index->files.size());
    bool read_failed = false;
    cut_file(
        fd.get(),
        [&](const std::string &chunk, uint64_t offset) {
            index->chunks.emplace(sha256_hex(chunk),
                                  chunk_location{file, uint32_t(chunk.size()), offset});
            index->bytes += chunk.size();
            return true;
        },
        &read_failed, sizes);
    if (read_failed) return fail_errno(why, path);
    index->files.push_back(path);
    return true;
}

bool index_listed_file(const std::string &path, const chunk_list &list, chunk_index *index,
                       std::string *why) {
    if (index->files.size() >= UINT32_MAX) return fail(why, "too many files to index");
    uint32_t file = uint32_t(index->files.size());
    // Chunks lie end to end in list order: sizes 100 and 50 give offsets 0 and 100, and 150 is
    // added to index->bytes.
    uint64_t offset = 0;
    for (const chunk_ref &chunk : list.chunks) {
        index->chunks.emplace(chunk.sha256, chunk_location{file, uint32_t(chunk.size), offset});
        offset += chunk.size;
    }
    index->bytes += offset;
    index->files.push_back(path);
    return true;
}

bool index_tree(const std::string &dir, const chunk_sizes &sizes, chunk_index *index,
                std::string *why) {
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr) return fail_errno(why, dir);
    // Sorted names make the choice of which copy of a chunk keeps its location independent of
    // readdir's order. The listing is closed before the recursion, so depth costs no open
    // directories.
    std::set<std::string> names;
    while (struct dirent *item = readdir(listing)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(listing);
    for (const std::string &name : names) {
        std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return fail_errno(why, path);
        if (S_ISDIR(st.st_mode)) {
            if (!index_tree(path, sizes, index, why)) return false;
        } else if (S_ISREG(st.st_mode)) {
            if (!index_file(path, sizes, index, why)) return false;
        }
    }
    return true;
}

bool read_indexed_chunk(const chunk_index &index, const chunk_ref &chunk, std::string *raw) {
    auto local = index.chunks.find(chunk.sha256);
    // The range test turns a location whose file number has no path into a miss; such a location
    // can remain after index_file failed partway.
    return local != index.chunks.end() && local->second.file < index.files.size() &&
           read_local_chunk(chunk, index.files[local->second.file], local->second, raw);
}

std::vector<chunk_ref> missing_chunks(const std::vector<chunk_list> &lists,
                                      const chunk_index &index) {
    std::vector<chunk_ref> missing;
    std::set<std::string> seen;
    for (const chunk_list &list : lists)
        for (const chunk_ref &chunk : list.chunks) {
            auto found = index.chunks.find(chunk.sha256);
            if (found != index.chunks.end() && found->second.size == chunk.size) continue;
            if (seen.insert(chunk.sha256).second) missing.push_back(chunk);
        }
    return missing;
}

// `report` must not be null; its counters are added to, so one report can total several files.
// Offsets in `written` are counted from 0, which is why `out` has to start empty.
bool assemble_into(const chunk_list &list, const std::string &file_sha256,
                   const chunk_index &index, const fetch_chunk &fetch, int out,
                   assembly_report *report, std::string *why) {
    sha256_stream digest;
    std::unordered_map<std::string, uint64_t> written;  // chunk -> offset in out
    uint64_t offset = 0;
    auto place = [&](const chunk_ref &chunk) {
        std::string raw;
        // For a list of A (100 bytes), B (50) and A again, `written` holds A at 0 and B at 100;
        // the second A is read back from 0 and appended at 150. It adds to no counter of the
        // report.
        auto again = written.find(chunk.sha256);
        if (again != written.end()) {
            raw.assign(chunk.size, '\0');
            if (read_at(out, raw.data(), raw.size(), again->second) != ssize_t(chunk.size) ||
                sha256_hex(raw) != chunk.sha256)
                return fail(why, "chunk " + chunk.sha256 + " listed twice with other sizes");
        } else {
            if (read_indexed_chunk(index, chunk, &raw)) {
                ++report->local_chunks;
            } else {
                std::string stored;
                if (!fetch(chunk, &stored, why)) return false;
                ++report->fetched_chunks;
                report->fetched_bytes += stored.size();
                if (!decode_chunk(chunk, stored, &raw, why)) return false;
            }
            written.emplace(chunk.sha256, offset);
        }
        if (!write_all(out, raw.data(), raw.size())) return fail_errno(why, "the assembled file");
        digest.update(raw.data(), raw.size());
        offset += raw.size();
        return true;
    };
    for (const chunk_ref &chunk : list.chunks)
        if (!place(chunk)) return false;
    if (digest.bytes() != list.size || digest.finish() != file_sha256)
        return fail(why, "the assembled file does not have the SHA-256 " + file_sha256);
    return true;
}

bool assemble_file(const chunk_list &list, const std::string &file_sha256,
                   const chunk_index &index, const fetch_chunk &fetch,
                   const std::string &out_path, assembly_report *report, std::string *why) {
    // O_RDWR is needed since assemble_into reads repeated chunks back. With O_EXCL an existing
    // path fails here, before the unlink below, so that file is left alone.
    file_descriptor out(
        open(out_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return fail_errno(why, out_path);
    std::string error;
    bool ok = assemble_into(list, file_sha256, index, fetch, out.get(), report, &error);
    // Synced before success is reported, so that a caller's rename does not put the final name on
    // data not yet on disk.
    if (ok && fsync(out.get()) != 0) ok = fail_errno(&error, out_path);
    if (ok) return true;
    unlink(out_path.c_str());
    return fail(why, error);
}

}  // namespace ab_repository
