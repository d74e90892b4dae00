// list_delta_measure: what the lists of a chunked repository cost a device
// for small changes, format 2 (one document per list) against format 3
// (lists in pages). A generated bundle like the delivery benchmark's (half
// of it one big file, four files of an eighth of the rest... see below, and
// small files, half random and half text-like) is published in four
// versions with each format:
//   W2  the base with 20 scattered 10 KiB overwrites,
//   W3  the base with 1 KiB inserted in the big file, a file added, one removed,
//   W4  the base's content as a new version.
// A device holding the base (and, in format 3, the list objects it fetched
// for it) is to take each of them. "Lists" are the bytes of the list
// objects it must fetch: the file list (format 3: its root and the pages it
// lacks) and the chunk lists of the files it must put together (format 3:
// the roots and pages it lacks); "metadata" is metadata.json and its
// signatures; "chunks" the stored bytes of the chunks it lacks, the same in
// both formats. Requests counts the objects fetched, lists and chunks.
//
//   list_delta_measure [--bundle-mb M] [--small-files N] [--seed S]
//
// Exits 1 when a goal is missed: in format 3, W4 costs at most 20 KB
// (metadata, lists and chunks), and the lists of W2 and W3 at most a
// quarter of format 2's (a twelfth and less for the full-size bundle).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chunk_assembly.h"
#include "chunk_list.h"
#include "file_list.h"
#include "list_pages.h"
#include "metadata.h"
#include "private_var.h"
#include "publisher.h"
#include "measure_arguments.h"
#include "random_content.h"
#include "scratch_dir.h"

namespace ar = ab_repository;
using measure::die;
using measure::parse_count;
using test_support::read_file;

namespace {

constexpr uint64_t MB = 1000 * 1000;

// Text-like bytes: words of a fixed vocabulary, which zstd compresses as
// it does text.
std::string text_bytes(std::mt19937_64 *random, uint64_t size) {
    static const char *const words[] = {"tile",  "road", "river", "north", "level", "shade",
                                        "index", "node", "the",   "of",    "map",   "layer",
                                        "grid",  "edge", "point", "label", "zoom",  "and"};
    std::string text;
    while (text.size() < size) {
        text += words[(*random)() % (sizeof words / sizeof words[0])];
        text += (*random)() % 12 == 0 ? "\n" : " ";
    }
    text.resize(size);
    return text;
}

using tree = std::map<std::string, std::string>;  // path -> content

tree base_bundle(std::mt19937_64 *random, uint64_t bundle_bytes, unsigned small_files) {
    tree files;
    files["big.bin"] = chunking_test::random_bytes(random, bundle_bytes / 2);
    for (int i = 0; i < 4; ++i) {
        uint64_t size = bundle_bytes / 12;
        files["media/part" + std::to_string(i)] =
            i % 2 == 0 ? chunking_test::random_bytes(random, size) : text_bytes(random, size);
    }
    uint64_t left = bundle_bytes - bundle_bytes / 2 - 4 * (bundle_bytes / 12);
    for (unsigned i = 0; i < small_files; ++i) {
        uint64_t size = 1 + 2 * left / small_files * ((*random)() % 1000) / 1000;
        char name[64];
        snprintf(name, sizeof name, "small/d%02u/f%04u", i / 50, i);
        files[name] =
            i % 2 == 0 ? chunking_test::random_bytes(random, size) : text_bytes(random, size);
    }
    return files;
}

void write_version(const std::string &source, const std::string &version, const tree &files) {
    std::string root = source + "/bench/" + version;
    test_support::write_file(root + "/asset_bundle.mf",
                             "content_version: " + version + "\ntype_version: 1\n");
    for (const auto &[path, content] : files) test_support::write_file(root + "/" + path, content);
}

// 20 overwrites of 10 KiB at offsets spread evenly over the bundle's bytes
// (so most fall in the big files, a few in small ones).
tree scattered_overwrites(std::mt19937_64 *random, tree files) {
    uint64_t total = 0;
    for (const auto &[path, content] : files) total += content.size();
    for (int i = 0; i < 20; ++i) {
        uint64_t at = total / 20 * uint64_t(i) + (*random)() % (total / 20);
        for (auto &[path, content] : files) {
            if (at < content.size()) {
                uint64_t length = std::min<uint64_t>(10240, content.size() - at);
                content.replace(at, length, chunking_test::random_bytes(random, length));
                break;
            }
            at -= content.size();
        }
    }
    return files;
}

tree insert_add_remove(std::mt19937_64 *random, tree files) {
    std::string &big = files.at("big.bin");
    big.insert(4096 + (*random)() % (big.size() / 2), chunking_test::random_bytes(random, 1024));
    files["small/d00/added"] = text_bytes(random, 30000);
    files.erase(std::next(files.begin(), long(files.size() / 2)));
    return files;
}

// What a device reads of a repository: its objects by name.
struct repository_view {
    std::string dir;
    ar::repository_metadata metadata;

    std::string object(const std::string &name) const { return read_file(dir + "/objects/" + name); }
    ar::page_source pages() const {
        return [this](const ar::page_ref &ref, std::string *stored, std::string *) {
            *stored = object(ref.sha256);
            return true;
        };
    }
    const ar::published_version &version(const std::string &name) const {
        for (const ar::published_version &v : metadata.bundles.at(0).versions)
            if (v.content_version == name) return v;
        die("no version " + name);
    }
    ar::file_list file_list(const std::string &name) const {
        const ar::published_version &v = version(name);
        ar::file_list list;
        std::string why;
        if (!ar::check_file_list(object(v.file_list.sha256), v.file_list, "bench", name, {}, &list,
                                 &why, pages()))
            die(name + ": " + why);
        return list;
    }
};

// The list objects a device fetches for one list, format 3: the root and
// the pages it does not hold; they are held from then on.
struct list_cost {
    uint64_t bytes = 0, objects = 0;
    void fetch(const std::string &name, uint64_t size, std::set<std::string> *held) {
        if (!held->insert(name).second) return;
        bytes += size;
        ++objects;
    }
};

// A paged list of the repository: the file list of `version`, or (when
// `version` is empty) the chunk list of a file of `file_size` bytes.
void fetch_paged(const repository_view &repo, const ar::object_ref &root,
                 const std::string &version, uint64_t file_size, std::set<std::string> *held,
                 list_cost *cost) {
    std::vector<ar::page_ref> pages;
    std::string why, bytes = repo.object(root.sha256);
    bool ok = version.empty()
                  ? ar::check_chunk_list_root(bytes, root, file_size, &pages, &why)
                  : ar::check_file_list_root(bytes, root, "bench", version, {}, &pages, &why);
    if (!ok) die("a root: " + why);
    cost->fetch(root.sha256, root.size, held);
    for (const ar::page_ref &page : pages) cost->fetch(page.sha256, page.size, held);
}

struct workload_cost {
    uint64_t lists = 0, list_objects = 0, chunks = 0, chunk_objects = 0;
};

// The files of `next` the device must put together: those whose content no
// file of `base` holds.
std::vector<const ar::file_entry *> to_assemble(const ar::file_list &base,
                                                const ar::file_list &next) {
    std::set<std::string> held;
    for (const ar::file_entry &e : base.entries)
        if (e.type == ar::entry_type::file) held.insert(e.sha256);
    std::vector<const ar::file_entry *> files;
    for (const ar::file_entry &e : next.entries)
        if (e.type == ar::entry_type::file && held.insert(e.sha256).second) files.push_back(&e);
    return files;
}

ar::chunk_list chunks_of(const repository_view &repo, const ar::file_list &list,
                         const ar::file_entry &e) {
    auto inlined = list.inline_chunks.find(e.path);
    if (inlined != list.inline_chunks.end()) return inlined->second;
    ar::chunk_list chunks;
    auto ref = list.chunk_lists.find(e.path);
    if (ref == list.chunk_lists.end()) return chunks;  // an empty file
    std::string why, bytes = repo.object(ref->second.sha256);
    bool ok = list.format == ar::FORMAT_PAGED
                  ? ar::check_paged_chunk_list(bytes, ref->second, e.size, repo.pages(), &chunks, &why)
                  : ar::check_chunk_list(bytes, ref->second, e.size, &chunks, &why);
    if (!ok) die(e.path + ": " + why);
    return chunks;
}

// The list objects a device holding `base` has of format 3: all it fetched.
std::set<std::string> held_after(const repository_view &repo, const std::string &base) {
    std::set<std::string> held;
    list_cost ignored;
    ar::file_list list = repo.file_list(base);
    fetch_paged(repo, repo.version(base).file_list, base, 0, &held, &ignored);
    for (const ar::file_entry &e : list.entries) {
        auto ref = list.chunk_lists.find(e.path);
        if (ref != list.chunk_lists.end()) fetch_paged(repo, ref->second, "", e.size, &held, &ignored);
    }
    return held;
}

// What a device holding `base` (and, in format 3, its list objects)
// fetches to take `next`.
workload_cost cost_of(const repository_view &repo, const ar::chunk_index &index,
                      const std::string &base, const std::string &next) {
    workload_cost cost;
    ar::file_list base_list = repo.file_list(base), next_list = repo.file_list(next);
    std::set<std::string> held;
    list_cost lists;
    bool paged = next_list.format == ar::FORMAT_PAGED;
    if (paged) {
        held = held_after(repo, base);
        fetch_paged(repo, repo.version(next).file_list, next, 0, &held, &lists);
    } else {
        lists.fetch(repo.version(next).file_list.sha256, repo.version(next).file_list.size, &held);
    }
    std::vector<ar::chunk_list> needed;
    for (const ar::file_entry *e : to_assemble(base_list, next_list)) {
        auto ref = next_list.chunk_lists.find(e->path);
        if (ref != next_list.chunk_lists.end()) {
            if (paged) fetch_paged(repo, ref->second, "", e->size, &held, &lists);
            else lists.fetch(ref->second.sha256, ref->second.size, &held);
        }
        needed.push_back(chunks_of(repo, next_list, *e));
    }
    for (const ar::chunk_ref &c : ar::missing_chunks(needed, index)) {
        cost.chunks += c.stored;
        ++cost.chunk_objects;
    }
    cost.lists = lists.bytes;
    cost.list_objects = lists.objects;
    return cost;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t bundle_mb = 200, small_files = 1000, seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--bundle-mb") bundle_mb = parse_count(argv[i + 1], 4, 100000, "--bundle-mb");
        else if (arg == "--small-files") small_files = parse_count(argv[i + 1], 2, 100000, "--small-files");
        else if (arg == "--seed") seed = parse_count(argv[i + 1], 0, UINT32_MAX, "--seed");
        else die("unknown option " + arg);
    }
    if (argc % 2 == 0) die("an option lacks its value");

    test_support::scratch_dir scratch;
    std::mt19937_64 random(seed);
    const tree base = base_bundle(&random, bundle_mb * MB, unsigned(small_files));
    const tree w2 = scattered_overwrites(&random, base);
    const tree w3 = insert_add_remove(&random, base);
    std::string source = scratch / "source";
    write_version(source, "1", base);
    write_version(source, "2", w2);
    write_version(source, "3", w3);
    write_version(source, "4", base);
    uint64_t changed_w3 = 1024 + 30000;
    const std::map<std::string, std::pair<const char *, uint64_t>> workloads = {
        {"2", {"W2 20 scattered 10 KiB overwrites", 20 * 10240}},
        {"3", {"W3 1 KiB inserted, a file added, one removed", changed_w3}},
        {"4", {"W4 the same content as a new version", 0}},
    };

    std::string why;
    if (!ab_publish::make_key_pair(scratch / "key", &why)) die(why);
    std::map<uint32_t, ar::chunk_index> indexes;  // the device's files, cut for each format
    std::map<uint32_t, repository_view> repos;
    uint64_t metadata_bytes = 0;
    for (uint32_t format : {ar::FORMAT_CHUNKED, ar::FORMAT_PAGED}) {
        if (!ar::index_tree(source + "/bench/1", ar::chunk_sizes_of(format), &indexes[format], &why))
            die(why);
        repository_view &repo = repos[format];
        repo.dir = scratch / ("repo" + std::to_string(format));
        ab_publish::publish_report report;
        if (!ab_publish::publish({scratch / "key.key", repo.dir, 1800000000, 30, format}, source,
                                 &report, &why))
            die(why);
        std::string metadata = read_file(repo.dir + "/metadata.json");
        if (!ar::parse_metadata(metadata, &repo.metadata, &why)) die(why);
        if (format == ar::FORMAT_PAGED)
            metadata_bytes = metadata.size() + read_file(repo.dir + "/metadata.json.sig").size();
    }
    printf("a %llu MB bundle (%llu small files); metadata and signatures of format 3: %llu bytes "
           "(4 versions)\n",
           (unsigned long long)bundle_mb, (unsigned long long)small_files,
           (unsigned long long)metadata_bytes);
    printf("%-46s %9s %9s %15s %15s %7s\n", "workload", "changed", "chunks", "lists, format 2",
           "lists, format 3", "3 vs 2");
    bool met = true;
    for (const auto &[version, about] : workloads) {
        workload_cost f2 = cost_of(repos[ar::FORMAT_CHUNKED], indexes[ar::FORMAT_CHUNKED], "1", version);
        workload_cost f3 = cost_of(repos[ar::FORMAT_PAGED], indexes[ar::FORMAT_PAGED], "1", version);
        double ratio = f2.lists == 0 ? 0 : double(f3.lists) / double(f2.lists);
        printf("%-46s %9llu %9llu %9llu (%3llu) %9llu (%3llu) %6.1f%%\n", about.first,
               (unsigned long long)about.second, (unsigned long long)f3.chunks,
               (unsigned long long)f2.lists, (unsigned long long)f2.list_objects,
               (unsigned long long)f3.lists, (unsigned long long)f3.list_objects, 100 * ratio);
        if (version == "4") {
            uint64_t total = metadata_bytes + f3.lists + f3.chunks;
            printf("W4 in format 3: %llu bytes of metadata, lists and chunks in %llu requests "
                   "(goal: <= 20000)\n",
                   (unsigned long long)total,
                   (unsigned long long)(2 + f3.list_objects + f3.chunk_objects));
            met = met && total <= 20000;
        } else {
            met = met && ratio <= 0.25;
        }
    }
    printf("(lists: bytes (objects) fetched; goal: format 3 at most a quarter of format 2 for W2 "
           "and W3)\n%s\n",
           met ? "goals met" : "GOALS MISSED");
    return met ? 0 : 1;
}
