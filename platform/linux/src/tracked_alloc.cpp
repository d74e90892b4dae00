// The tracked allocator: every live block with the call site that made it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "asset_bundle/linux_platform.h"
#include "export.h"

namespace {

// size is what the caller asked for, which is 0 for an empty request although one byte is
// allocated.
struct allocation {
    size_t size;
    std::string file;
    int line;
};

std::unordered_map<void *, allocation> &live() {
    static std::unordered_map<void *, allocation> &blocks =
        *new std::unordered_map<void *, allocation>;
    return blocks;
}

// Records block, or frees it and gives null when the record does not fit.
void *track(void *block, size_t size, const char *file, int line) {
    if (!block) return nullptr;
    try {
        // Copying the file name may run out of memory as well as the map. Either way the block is
        // freed, so a caller never holds an unrecorded one.
        live().emplace(block, allocation{size, file ? file : "", line});
    } catch (const std::bad_alloc &) {
        free(block);
        return nullptr;
    }
    return block;
}

}  // namespace

AB_EXPORT void *slab_dcalloc(size_t count, size_t size, const char *file, int line) {
    // Refuses a product that would wrap: with size 2, a count above SIZE_MAX / 2 gives null.
    if (size && count > SIZE_MAX / size) return nullptr;
    size_t total = count * size;
    // An empty request still gets one byte, so null means failure only.
    return track(calloc(total ? total : 1, 1), total, file, line);
}

AB_EXPORT char *slab_dstrdup(const char *text, const char *file, int line) {
    if (!text) return nullptr;
    // Includes the terminator, so "abc" is recorded as 4 bytes.
    size_t size = strlen(text) + 1;
    void *block = malloc(size);
    if (block) memcpy(block, text, size);
    return static_cast<char *>(track(block, size, file, line));
}

AB_EXPORT void slab_cbcontext_free(void *block, const char *, int) {
    if (!block) return;
    auto it = live().find(block);
    if (it == live().end()) return;  // not one of ours: left alone
    live().erase(it);
    free(block);
}

AB_EXPORT size_t ab_alloc_live_count(void) { return live().size(); }

AB_EXPORT size_t ab_alloc_report(FILE *out) {
    size_t count = live().size();
    if (!out) return count;
    std::vector<const allocation *> rows;
    try {
        rows.reserve(count);
        // The pointers lead into the map's own elements, which stay put as long as none is erased.
        for (const auto &b : live()) rows.push_back(&b.second);
    } catch (const std::bad_alloc &) {
        return count;
    }
    // Lines compare as numbers within a file: a.c:9 comes before a.c:12, and both before b.c:1.
    std::sort(rows.begin(), rows.end(), [](const allocation *a, const allocation *b) {
        return a->file != b->file ? a->file < b->file : a->line < b->line;
    });
    for (const allocation *a : rows) fprintf(out, "%s:%d %zu\n", a->file.c_str(), a->line, a->size);
    // The count is returned even when nothing was printed, for a null out or for lack of memory.
    return count;
}
