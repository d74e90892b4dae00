// A chunked (format-2) repository served by nginx over HTTPS: a device that
// holds the previous version fetches only the chunks it lacks, and the
// origin's access log shows that nothing else travelled.
#include <gtest/gtest.h>

#include "chunk_assembly.h"
#include "chunk_list.h"
#include "chunking.h"
#include "file_list.h"
#include "https_fetch.h"
#include "key_directory.h"
#include "nginx_origin.h"
#include "publisher.h"
#include "random_content.h"
#include "scratch_dir.h"
#include "trust.h"

namespace ar = ab_repository;
using chunking_test::random_bytes;
using origin_test::fetch_https;
using test_support::read_file;
using test_support::write_file;

namespace {

// Publishes two versions of a bundle, serves them over HTTPS and takes the update from 1 to 2 as a
// device would. The signed metadata leads to a file list and that to a chunk list per file, and
// both kinds of list are checked against the reference that led to them. assemble_file then builds
// each file of version 2 from chunks indexed in the version 1 tree and from those its callback
// downloads. At the end the bytes counted by the origin are compared with those the assembly
// reported.
TEST(ChunkedOrigin, a_new_version_downloads_only_the_chunks_the_device_lacks) {
    test_support::scratch_dir scratch;
    const std::string base = random_bytes(1, 4 << 20);
    std::string changed = base;
    const size_t change = 300 * 1000;
    // Replaces bytes 2097152 to 2397151 by as many others, so the length stays 4 MiB and
    // everything after the change keeps its offset.
    changed.replace(2 << 20, change, random_bytes(2, change));
    for (const auto &[version, big] : {std::pair<std::string, std::string>{"1", base}, {"2", changed}}) {
        write_file(scratch / ("source/maps/" + version + "/asset_bundle.mf"),
                   "content_version: " + version + "\ntype_version: 1\n");
        write_file(scratch / ("source/maps/" + version + "/big.bin"), big);
        // Made with the same arguments for both versions, to stand for a file whose content the
        // device already holds.
        write_file(scratch / ("source/maps/" + version + "/same.bin"), random_bytes(3, 500000));
    }
    std::string why;
    // One reading of the clock serves publishing and acceptance, so the time the test takes does
    // not age the metadata.
    const int64_t now = time(nullptr);
    ASSERT_TRUE(ab_publish::make_key_pair(scratch / "publisher", &why)) << why;
    ab_publish::publish_report report;
    ASSERT_TRUE(ab_publish::publish(
        {scratch / "publisher.key", scratch / "repo", now, 30, ar::FORMAT_CHUNKED},
        scratch / "source", &report, &why))
        << why;
    origin_test::test_certificates certificates;
    ASSERT_TRUE(origin_test::make_test_certificates(scratch.path(), "origin", &certificates, &why))
        << why;
    origin_test::nginx_origin origin;
    ASSERT_TRUE(origin.start({scratch / "repo", scratch / "nginx", certificates, ""}, &why)) << why;
    // A wrong status is noted with its path but does not end the test; the caller's check of the
    // returned body decides that.
    auto get = [&](const std::string &path, uint64_t max_bytes) {
        origin_test::fetch_result result =
            fetch_https(origin.base_url() + "/" + path, certificates.ca_file, max_bytes);
        EXPECT_EQ(result.http_status, 200) << path;
        return result.body;
    };

    // The device's road: signed metadata, the version's file list, the
    // chunk lists of the files it lacks, then the missing chunks.
    write_file(scratch / "keys/publisher.pub", read_file(scratch / "publisher.pub"));
    ar::trust_inputs inputs;
    ASSERT_TRUE(ar::load_key_directory(scratch / "keys", &inputs.directory_keys, &why)) << why;
    inputs.now = now;
    inputs.clock_floor = ar::repository_build_time();
    ar::trust_result trust = ar::accept_metadata(
        get("metadata.json", 1 << 20), get("metadata.json.sig", ar::MAX_SIGNATURES_BYTES), inputs,
        {});
    ASSERT_TRUE(trust.accepted) << trust.why;
    EXPECT_EQ(trust.metadata.format, ar::FORMAT_CHUNKED);
    // at(1) throws when fewer than two versions are listed, and the next line makes sure that the
    // second is the new one.
    const ar::published_version &next = ar::find_bundle(trust.metadata, "maps")->versions.at(1);
    ASSERT_EQ(next.content_version, "2");
    ar::file_list list;
    ASSERT_TRUE(ar::check_file_list(get("objects/" + next.file_list.sha256, 1 << 20),
                                    next.file_list, "maps", "2", {}, &list, &why))
        << why;

    // Indexes the old version only, with the chunking parameters of the published format: content
    // cut by other parameters would give other chunks, and nothing held would match.
    ar::chunk_index index;
    ASSERT_TRUE(ar::index_tree(scratch / "source/maps/1", ar::FORMAT_2_CHUNKS, &index, &why)) << why;
    // Read after the file list was fetched, which lies under /objects/ too, so that the difference
    // taken at the end leaves it out.
    const uint64_t lists_before = origin.bytes_sent("/objects/");
    uint64_t fetched = 0;
    for (const ar::file_entry &entry : list.entries) {
        // Only files are assembled, and `at` below throws for a path that has no chunk list.
        if (entry.type != ar::entry_type::file) continue;
        const ar::object_ref &ref = list.chunk_lists.at(entry.path);
        ar::chunk_list chunks;
        ASSERT_TRUE(ar::check_chunk_list(get("objects/" + ref.sha256, ref.size), ref, entry.size,
                                         &chunks, &why))
            << why;
        // The cap is the chunk's stored size, so a longer answer aborts the transfer.
        auto fetch = [&](const ar::chunk_ref &chunk, std::string *stored, std::string *) {
            *stored = get("chunks/" + chunk.sha256, chunk.stored);
            return true;
        };
        ar::assembly_report assembled;
        // Named by hash to keep the output flat in the scratch directory, even when entry.path
        // contains slashes.
        std::string out = scratch / ("assembled-" + entry.sha256);
        ASSERT_TRUE(ar::assemble_file(chunks, entry.sha256, index, fetch, out, &assembled, &why))
            << entry.path << ": " << why;
        EXPECT_EQ(read_file(out), read_file(scratch / ("source/maps/2/" + entry.path)));
        fetched += assembled.fetched_bytes;
    }
    // Counted at the origin: the chunks that travelled are what the assembly
    // asked for, at least the change and at most a chunk more on each side.
    const uint64_t chunk_bytes = origin.bytes_sent("/chunks/");
    EXPECT_EQ(chunk_bytes, fetched);
    // The replaced bytes are random, so the old tree has no chunk that could stand in for them.
    EXPECT_GE(chunk_bytes, change);
    EXPECT_LE(chunk_bytes, change + 2 * ar::MAX_CHUNK);
    EXPECT_LT(origin.bytes_sent("/objects/") - lists_before, 8 * 1024u);  // the three chunk lists
}

}  // namespace
