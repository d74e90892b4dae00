// chunk_delta_measure: what a chunked (format-2) repository makes a device
// download, on generated bundles of random content. For each seed it writes
// a bundle (one big file and four others) in three versions: the base, the
// base with a stretch in the middle of the big file overwritten, and the base
// with 1 KiB inserted near the start of the big file. It publishes them with
// the publisher, indexes the base as an installed version, and assembles the
// two new versions with the assembly module, fetching each missing chunk
// object from the repository. "Downloaded" is the stored bytes of the chunk
// objects the assembly asked for; metadata (metadata.json, its signatures,
// the file list and the new chunk lists) is counted on its own.
//
//   chunk_delta_measure [--origin] [--seeds N] [--bundle-mb M] [--big-mb B] [--change-mb C]
//
// With --origin the chunks are fetched over HTTPS from nginx serving the
// repository (tests/origin's harness), and the bytes of chunks nginx's
// access log counts must equal what the assembly asked for.
// Exits 1 when a goal is missed: mean overhead over the changed bytes above
// 2%, an insertion costing more than 3 chunks of the big file, or chunk
// lists and metadata above 1% of the bundle.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "chunk_assembly.h"
#include "chunk_list.h"
#include "chunking.h"
#include "file_list.h"
#include "https_fetch.h"
#include "metadata.h"
#include "nginx_origin.h"
#include "private_var.h"
#include "publisher.h"
#include "measure_arguments.h"
#include "random_content.h"
#include "scratch_dir.h"

namespace ar = ab_repository;
using chunking_test::random_bytes;
using measure::die;
using measure::parse_count;
using test_support::read_file;

namespace {

constexpr uint64_t MB = 1000 * 1000;
constexpr uint64_t insertion_bytes = 1024;

struct options {
    int seeds = 20;
    uint64_t bundle_mb = 200, big_mb = 100, change_mb = 10;
    bool origin = false;  // fetch from nginx over HTTPS and count at the origin
};

struct seed_result {
    double overwrite_overhead = 0;  // (downloaded - changed) / changed
    uint64_t overwrite_bytes = 0, overwrite_metadata = 0;
    uint64_t insertion_chunks = 0, insertion_bytes_fetched = 0;
    double metadata_share = 0;  // of the base bundle
    double mean_chunk = 0;      // bytes, in the base bundle
};

void write_version(const std::string &dir, const std::string &version, const std::string &big,
                   const std::vector<std::string> &others) {
    std::string root = dir + "/" + version;
    test_support::write_file(root + "/asset_bundle.mf",
                             "content_version: " + version + "\ntype_version: 1\n");
    test_support::write_file(root + "/big.bin", big);
    for (size_t i = 0; i < others.size(); ++i)
        test_support::write_file(root + "/data/part" + std::to_string(i) + ".bin", others[i]);
}

struct published {
    ar::file_list list;
    std::vector<ar::chunk_list> chunks;  // by entry, empty for non-files
    uint64_t file_list_bytes = 0;
};

published read_version(const std::string &repo, const ar::repository_metadata &metadata,
                       const std::string &version) {
    const ar::published_bundle *bundle = ar::find_bundle(metadata, "bench");
    if (bundle == nullptr) die("no bundle in the repository");
    for (const ar::published_version &candidate : bundle->versions) {
        if (candidate.content_version != version) continue;
        published out;
        std::string why;
        if (!ar::check_file_list(read_file(repo + "/objects/" + candidate.file_list.sha256),
                                 candidate.file_list, "bench", version, ar::content_limits{},
                                 &out.list, &why))
            die(version + ": " + why);
        out.file_list_bytes = candidate.file_list.size;
        for (const ar::file_entry &entry : out.list.entries) {
            ar::chunk_list chunks;
            if (entry.type == ar::entry_type::file) {
                const ar::object_ref &ref = out.list.chunk_lists.at(entry.path);
                if (!ar::check_chunk_list(read_file(repo + "/objects/" + ref.sha256), ref,
                                          entry.size, &chunks, &why))
                    die(version + " " + entry.path + ": " + why);
            }
            out.chunks.push_back(std::move(chunks));
        }
        return out;
    }
    die("version " + version + " not published");
}

struct download {
    uint64_t chunk_bytes = 0, chunk_objects = 0, metadata_bytes = 0;
    uint64_t big_file_chunks = 0;
};

// Reads a repository file by its path in the repository: from the
// directory, or over HTTPS from the origin serving it.
using repository_reader = std::function<std::string(const std::string &path)>;

// Assembles every file of `next` whose chunk list differs from `base`'s,
// from the index plus chunk objects fetched with `get`.
download assemble(const repository_reader &get, const std::string &out_dir,
                  const published &base, const published &next, const ar::chunk_index &index) {
    download result;
    result.metadata_bytes =
        get("metadata.json").size() + get("metadata.json.sig").size() + next.file_list_bytes;
    auto fetch = [&](const ar::chunk_ref &chunk, std::string *stored, std::string *) {
        *stored = get("chunks/" + chunk.sha256);
        return true;
    };
    for (size_t i = 0; i < next.list.entries.size(); ++i) {
        const ar::file_entry &entry = next.list.entries[i];
        if (entry.type != ar::entry_type::file) continue;
        const ar::object_ref &ref = next.list.chunk_lists.at(entry.path);
        auto before = base.list.chunk_lists.find(entry.path);
        if (before != base.list.chunk_lists.end() && before->second.sha256 == ref.sha256) continue;
        result.metadata_bytes += ref.size;
        ar::assembly_report report;
        std::string why, out = out_dir + "/assembled";
        if (!ar::assemble_file(next.chunks[i], entry.sha256, index, fetch, out, &report, &why))
            die(entry.path + ": " + why);
        unlink(out.c_str());
        result.chunk_bytes += report.fetched_bytes;
        result.chunk_objects += report.fetched_chunks;
        if (entry.path == "big.bin") result.big_file_chunks = report.fetched_chunks;
    }
    return result;
}

seed_result run_seed(const options &opt, int seed) {
    test_support::scratch_dir scratch;
    std::string source = scratch / "source/bench", repo = scratch / "repo", why;
    std::mt19937_64 random(uint64_t(seed) * 7919 + 1);
    uint64_t big_size = opt.big_mb * MB, other_size = (opt.bundle_mb - opt.big_mb) * MB / 4;
    std::string big = random_bytes(&random, big_size);
    std::vector<std::string> others;
    for (int i = 0; i < 4; ++i) others.push_back(random_bytes(&random, other_size));
    write_version(source, "1", big, others);

    // The overwrite: change_mb of new bytes around the middle of the big file.
    uint64_t change = opt.change_mb * MB;
    uint64_t at = big_size / 2 - change / 2 + random() % MB;
    std::string overwritten = big;
    overwritten.replace(at, change, random_bytes(&random, change));
    write_version(source, "2", overwritten, others);
    // The insertion: 1 KiB somewhere in the first MiB.
    std::string inserted = big;
    inserted.insert(4096 + random() % (1 << 20), random_bytes(&random, insertion_bytes));
    write_version(source, "3", inserted, others);

    if (!ab_publish::make_key_pair(scratch / "key", &why)) die(why);
    ab_publish::publish_report report;
    if (!ab_publish::publish({scratch / "key.key", repo, 1800000000, 30, ar::FORMAT_CHUNKED},
                             scratch / "source", &report, &why))
        die(why);
    ar::repository_metadata metadata;
    if (!ar::parse_metadata(read_file(repo + "/metadata.json"), &metadata, &why)) die(why);
    published base = read_version(repo, metadata, "1");
    published v2 = read_version(repo, metadata, "2");
    published v3 = read_version(repo, metadata, "3");

    ar::chunk_index index;
    if (!ar::index_tree(source + "/1", ar::FORMAT_2_CHUNKS, &index, &why)) die(why);
    repository_reader get = [&](const std::string &path) { return read_file(repo + "/" + path); };
    origin_test::test_certificates certificates;
    origin_test::nginx_origin origin;
    if (opt.origin) {
        if (!origin_test::make_test_certificates(scratch.path(), "origin", &certificates, &why) ||
            !origin.start({repo, scratch / "nginx", certificates, ""}, &why))
            die("origin: " + why);
        get = [&](const std::string &path) {
            origin_test::fetch_result got = origin_test::fetch_https(
                origin.base_url() + "/" + path, certificates.ca_file, 64 << 20);
            if (got.curl_code != 0 || got.http_status != 200) die("origin: " + path + ": " + got.error);
            return got.body;
        };
    }
    download over = assemble(get, scratch.path(), base, v2, index);
    uint64_t origin_counted = origin.bytes_sent("/chunks/");
    download insert = assemble(get, scratch.path(), base, v3, index);
    if (opt.origin && origin_counted != over.chunk_bytes)
        die("the origin sent " + std::to_string(origin_counted) + " bytes of chunks, not " +
            std::to_string(over.chunk_bytes));

    uint64_t base_metadata = read_file(repo + "/metadata.json").size() +
                             read_file(repo + "/metadata.json.sig").size() + base.file_list_bytes;
    uint64_t base_chunks = 0;
    for (size_t i = 0; i < base.list.entries.size(); ++i) {
        const ar::file_entry &entry = base.list.entries[i];
        if (entry.type != ar::entry_type::file) continue;
        base_metadata += base.list.chunk_lists.at(entry.path).size;
        base_chunks += base.chunks[i].chunks.size();
    }
    uint64_t bundle_bytes = big_size + 4 * other_size;

    seed_result result;
    result.overwrite_bytes = over.chunk_bytes;
    result.overwrite_metadata = over.metadata_bytes;
    result.overwrite_overhead = (double(over.chunk_bytes) - double(change)) / double(change);
    result.insertion_chunks = insert.big_file_chunks;
    result.insertion_bytes_fetched = insert.chunk_bytes;
    result.metadata_share = double(base_metadata) / double(bundle_bytes);
    result.mean_chunk = double(bundle_bytes) / double(base_chunks);
    printf("seed %2d: overwrite %llu bytes fetched%s (%+.2f%%), metadata %llu; "
           "insertion %llu chunks (%llu bytes); chunk lists and metadata %.3f%% of the bundle; "
           "mean chunk %.1f KiB\n",
           seed, (unsigned long long)over.chunk_bytes, opt.origin ? " (as nginx counted)" : "",
           100 * result.overwrite_overhead,
           (unsigned long long)over.metadata_bytes, (unsigned long long)insert.big_file_chunks,
           (unsigned long long)insert.chunk_bytes, 100 * result.metadata_share,
           result.mean_chunk / 1024);
    fflush(stdout);
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    options opt;
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "--origin") {
        opt.origin = true;
        first = 2;
    }
    for (int i = first; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--seeds") opt.seeds = int(parse_count(argv[i + 1], 1, 1000, "--seeds"));
        else if (arg == "--bundle-mb") opt.bundle_mb = parse_count(argv[i + 1], 8, 100000, "--bundle-mb");
        else if (arg == "--big-mb") opt.big_mb = parse_count(argv[i + 1], 4, 100000, "--big-mb");
        else if (arg == "--change-mb") opt.change_mb = parse_count(argv[i + 1], 1, 100000, "--change-mb");
        else die("unknown option " + arg);
    }
    if ((argc - first) % 2 != 0) die("an option lacks its value");
    if (opt.big_mb >= opt.bundle_mb || opt.change_mb + 2 > opt.big_mb)
        die("the big file must be smaller than the bundle and larger than the change");
    printf("%d seeds: a %llu MB bundle, %llu MB overwritten in a %llu MB file, "
           "1 KiB inserted near its start; chunks %zu/%llu/%zu KiB\n",
           opt.seeds, (unsigned long long)opt.bundle_mb, (unsigned long long)opt.change_mb,
           (unsigned long long)opt.big_mb, ar::FORMAT_2_CHUNKS.min / 1024,
           (1ull << ar::FORMAT_2_CHUNKS.mask_bits) / 1024, ar::FORMAT_2_CHUNKS.max / 1024);
    double overhead_sum = 0, overhead_worst = -1, share_sum = 0, share_worst = 0;
    uint64_t chunks_sum = 0, chunks_worst = 0, metadata_sum = 0, metadata_worst = 0;
    for (int seed = 1; seed <= opt.seeds; ++seed) {
        seed_result r = run_seed(opt, seed);
        overhead_sum += r.overwrite_overhead;
        overhead_worst = std::max(overhead_worst, r.overwrite_overhead);
        chunks_sum += r.insertion_chunks;
        chunks_worst = std::max(chunks_worst, r.insertion_chunks);
        share_sum += r.metadata_share;
        share_worst = std::max(share_worst, r.metadata_share);
        metadata_sum += r.overwrite_metadata;
        metadata_worst = std::max(metadata_worst, r.overwrite_metadata);
    }
    double overhead_mean = overhead_sum / opt.seeds;
    printf("overwrite: fetched over the changed bytes %+.2f%% mean, %+.2f%% worst (goal: mean <= 2%%)\n",
           100 * overhead_mean, 100 * overhead_worst);
    printf("overwrite: metadata fetched besides, %.0f bytes mean, %llu worst\n",
           double(metadata_sum) / opt.seeds, (unsigned long long)metadata_worst);
    printf("insertion: %.2f chunks mean, %llu worst (goal: <= 3)\n", double(chunks_sum) / opt.seeds,
           (unsigned long long)chunks_worst);
    printf("chunk lists and metadata: %.3f%% mean, %.3f%% worst of the bundle (goal: <= 1%%)\n",
           100 * share_sum / opt.seeds, 100 * share_worst);
    bool met = overhead_mean <= 0.02 && chunks_worst <= 3 && share_worst <= 0.01;
    printf("%s\n", met ? "goals met" : "GOALS MISSED");
    return met ? 0 : 1;
}
