// Assembly of chunked versions as a device does it, on repositories the
// publisher made: chunks reused across versions, an insertion near the
// start, corrupted and changed chunks, a wrong file digest, and a
// repository that still holds versions of the previous format.
#include "chunk_assembly.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "chunk_list.h"
#include "chunking.h"
#include "digest.h"
#include "file_list.h"
#include "metadata.h"
#include "random_content.h"
#include "publisher.h"
#include "scratch_dir.h"

namespace ar = ab_repository;
using test_support::read_file;
using test_support::write_file;

using chunking_test::random_bytes;

namespace {

struct AssemblyTest : ::testing::Test {
    test_support::scratch_dir scratch;
    std::string source = scratch / "source", repo = scratch / "repo";
    const std::string base = random_bytes(1, 3 << 20);

    void SetUp() override {
        std::string why;
        ASSERT_TRUE(ab_publish::make_key_pair(scratch / "key", &why)) << why;
    }

    // Shared by add_version and installed, so what a test publishes from and what it indexes as
    // the device's copy are the same files.
    std::string version_dir(const std::string &version) { return source + "/maps/" + version; }

    // Writes the source only; the repository learns of the version at the next publish. The
    // manifest names the version, so it differs between versions even when the big file does not.
    void add_version(const std::string &version, const std::string &big) {
        write_file(version_dir(version) + "/asset_bundle.mf",
                   "content_version: " + version + "\ntype_version: 1\n");
        write_file(version_dir(version) + "/tiles/big.bin", big);
    }

    // The format applies to versions this call adds; those already in the repository keep theirs.
    // A failure is recorded without stopping the test, and the report comes back either way.
    ab_publish::publish_report publish(uint32_t format) {
        ab_publish::publish_report report;
        std::string why;
        EXPECT_TRUE(ab_publish::publish({scratch / "key.key", repo, 1800000000, 30, format},
                                        source, &report, &why))
            << why;
        return report;
    }

    // Parsed afresh at each call, so a test sees the state after its latest publish.
    ar::repository_metadata metadata() {
        ar::repository_metadata m;
        std::string why;
        EXPECT_TRUE(ar::parse_metadata(read_file(repo + "/metadata.json"), &m, &why)) << why;
        return m;
    }

    // Needs "maps" to have been published, as the result of find_bundle is dereferenced at once. A
    // version the metadata does not name gives an empty list.
    ar::file_list file_list(const std::string &version) {
        ar::repository_metadata m = metadata();
        ar::file_list list;
        for (const ar::published_version &v : ar::find_bundle(m, "maps")->versions) {
            if (v.content_version != version) continue;
            std::string why;
            EXPECT_TRUE(ar::check_file_list(read_file(repo + "/objects/" + v.file_list.sha256),
                                            v.file_list, "maps", version, ar::content_limits{},
                                            &list, &why))
                << why;
        }
        return list;
    }

    // The chunk list of the big file in `version`, checked as a device checks it.
    ar::chunk_list big_chunks(const std::string &version, std::string *sha256) {
        ar::file_list list = file_list(version);
        ar::chunk_list chunks;
        for (const ar::file_entry &entry : list.entries) {
            if (entry.path != "tiles/big.bin") continue;
            *sha256 = entry.sha256;
            // Throws if the file list names no chunk list for the file, so this helper is for
            // chunked versions only.
            const ar::object_ref &ref = list.chunk_lists.at(entry.path);
            std::string why;
            EXPECT_TRUE(ar::check_chunk_list(read_file(repo + "/objects/" + ref.sha256), ref,
                                             entry.size, &chunks, &why))
                << why;
        }
        return chunks;
    }

    // Hands over the stored bytes as they are and leaves checking them against the hash to the
    // assembly. The lambda holds this, so it must not outlive the fixture.
    ar::fetch_chunk from_repository() {
        return [this](const ar::chunk_ref &chunk, std::string *stored, std::string *) {
            *stored = read_file(repo + "/chunks/" + chunk.sha256);
            return true;
        };
    }

    // Assembles the big file of `version` from `index` and the repository's
    // chunk objects, and checks it came out as `expected`.
    ar::assembly_report assemble_big(const std::string &version, const ar::chunk_index &index,
                                     const std::string &expected) {
        std::string sha256, why;
        ar::chunk_list list = big_chunks(version, &sha256);
        ar::assembly_report report;
        EXPECT_TRUE(ar::assemble_file(list, sha256, index, from_repository(), scratch / "out",
                                      &report, &why))
            << why;
        EXPECT_EQ(read_file(scratch / "out"), expected);
        // Removed so that a second call in the same test cannot pass on the file the first one
        // left.
        unlink((scratch / "out").c_str());
        return report;
    }

    // Cuts with the format-2 sizes, as the chunked versions are cut; with other sizes the chunks
    // would have other hashes and few would be found locally.
    ar::chunk_index installed(const std::string &version) {
        ar::chunk_index index;
        std::string why;
        EXPECT_TRUE(ar::index_tree(version_dir(version), ar::FORMAT_2_CHUNKS, &index, &why)) << why;
        return index;
    }
};

TEST_F(AssemblyTest, a_new_version_reuses_the_chunks_a_device_holds) {
    add_version("1", base);
    ab_publish::publish_report first = publish(ar::FORMAT_CHUNKED);
    std::string changed = base;
    const size_t at = 1500000, length = 100000;
    changed.replace(at, length, random_bytes(2, length));
    add_version("2", changed);
    ab_publish::publish_report second = publish(ar::FORMAT_CHUNKED);
    // 3 MiB at an average of 70 to 90 KiB a chunk makes about 34 to 44 chunks, well clear of this
    // bound.
    EXPECT_GT(first.chunks_written, 20u);
    EXPECT_LE(second.chunks_written, 4u);  // the publisher too writes only what changed
    // The chunk lists of the manifest and of the big file, and the file list.
    EXPECT_EQ(first.objects_written, 3u);
    EXPECT_EQ(second.objects_written, 3u);
    // Version 2 differs in its manifest and its big file, so both chunk lists and the file list
    // are new and none is found already stored.
    EXPECT_EQ(second.objects_present, 0u);
    std::string sha256;
    ar::chunk_list list = big_chunks("2", &sha256);
    // Each chunk of version 2 counts as either written or present; the small manifest adds one to
    // those of the big file.
    EXPECT_EQ(second.chunks_written + second.chunks_present, list.chunks.size() + 1);  // + manifest

    ar::chunk_index index = installed("1");
    std::vector<ar::chunk_ref> missing = ar::missing_chunks({list}, index);
    uint64_t missing_bytes = 0;
    for (const ar::chunk_ref &chunk : missing) missing_bytes += chunk.stored;
    // The new random bytes are in no local chunk and do not compress, so at least their own length
    // has to be fetched.
    EXPECT_GE(missing_bytes, length);
    // The overwrite seldom starts or ends on a cut, so the chunks at its two edges bring along
    // unchanged bytes, less than one largest chunk each.
    EXPECT_LE(missing_bytes, length + 2 * ar::MAX_CHUNK);

    ar::assembly_report report = assemble_big("2", index, changed);
    // missing_chunks predicts the download before it starts; the assembly has to fetch exactly
    // that.
    EXPECT_EQ(report.fetched_chunks, missing.size());
    EXPECT_EQ(report.fetched_bytes, missing_bytes);
    EXPECT_EQ(report.local_chunks + report.fetched_chunks, list.chunks.size());
}

TEST_F(AssemblyTest, an_insertion_near_the_start_costs_at_most_three_chunks) {
    add_version("1", base);
    std::string changed = base;
    // Every byte after offset 3000 moves by 1024. Cuts follow the content, not the offset, so
    // later chunks keep their hashes and are found in the index at their old places.
    changed.insert(3000, random_bytes(3, 1024));
    add_version("2", changed);
    publish(ar::FORMAT_CHUNKED);
    std::string sha256;
    ar::chunk_index index = installed("1");
    EXPECT_LE(ar::missing_chunks({big_chunks("2", &sha256)}, index).size(), 3u);
    EXPECT_LE(assemble_big("2", index, changed).fetched_chunks, 3u);
}

TEST_F(AssemblyTest, a_corrupted_chunk_or_a_wrong_file_digest_leaves_no_file) {
    add_version("1", base);
    publish(ar::FORMAT_CHUNKED);
    std::string sha256;
    ar::chunk_list list = big_chunks("1", &sha256);
    // With an empty index no chunk is local, so each one has to go through the fetch function
    // under test.
    ar::chunk_index nothing;
    auto corrupted = [&](const ar::chunk_ref &chunk, std::string *stored, std::string *) {
        *stored = read_file(repo + "/chunks/" + chunk.sha256);
        // Picks the sixth chunk by its address, which works only while assemble_file passes
        // references into this same list. Random content is stored raw, so the flipped bit reaches
        // the hash check and not a decompressor.
        if (&chunk == &list.chunks[5]) (*stored)[stored->size() / 2] ^= 0x01;
        return true;
    };
    // The text set here must show up in the reason assemble_file gives, so that a failed download
    // can be told from bad data.
    auto refused = [](const ar::chunk_ref &, std::string *, std::string *why) {
        *why = "the origin answered 404";
        return false;
    };
    struct item {
        const char *name;
        ar::fetch_chunk fetch;
        std::string sha256;
        const char *reason;
    };
    // In the last case every chunk is good and only the digest of the whole file is wrong, so the
    // refusal can come no sooner than the final check.
    const std::vector<item> cases = {
        {"a corrupted chunk", corrupted, sha256, "SHA-256 of its bytes differs"},
        {"a fetch that fails", refused, sha256, "404"},
        {"a file list digest the chunks do not make", from_repository(), std::string(64, 'e'),
         "does not have the SHA-256"},
    };
    for (const item &c : cases) {
        ar::assembly_report report;
        std::string why;
        EXPECT_FALSE(ar::assemble_file(list, c.sha256, nothing, c.fetch, scratch / "out", &report,
                                       &why))
            << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        EXPECT_NE(access((scratch / "out").c_str(), F_OK), 0) << c.name;
    }
}

// A file indexed from its chunk list, unread, has its chunks where cutting
// it finds them; either way a chunk that changed since is fetched instead.
TEST_F(AssemblyTest, a_local_chunk_that_changed_since_indexing_is_fetched_instead) {
    add_version("1", base);
    publish(ar::FORMAT_CHUNKED);
    // Two indexes of the same file: one made by reading and cutting it, the other from its
    // published chunk list.
    ar::chunk_index cut = installed("1"), listed;
    std::string sha256, why;
    ASSERT_TRUE(ar::index_listed_file(version_dir("1") + "/tiles/big.bin", big_chunks("1", &sha256),
                                      &listed, &why))
        << why;
    size_t of_big = 0;
    for (const auto &[chunk, at] : cut.chunks) {
        // The tree index also holds the manifest's chunk, which the index of the single file
        // cannot have.
        if (cut.files[at.file] != version_dir("1") + "/tiles/big.bin") continue;
        ++of_big;
        auto found = listed.chunks.find(chunk);
        ASSERT_NE(found, listed.chunks.end()) << chunk;
        EXPECT_EQ(found->second.offset, at.offset) << chunk;
        EXPECT_EQ(found->second.size, at.size) << chunk;
    }
    // Each chunk of the cut index was found above, so equal counts mean the listed index holds
    // nothing else.
    EXPECT_EQ(listed.chunks.size(), of_big);
    EXPECT_EQ(listed.bytes, base.size());
    std::string damaged = base;
    // Flips one bit after both indexes were made. The size stays the same, so their offsets still
    // point into the file and only the content of one chunk no longer matches its hash.
    damaged[200000] ^= 0x40;
    write_file(version_dir("1") + "/tiles/big.bin", damaged);
    for (const auto &[how, index] : {std::pair{"cut", &cut}, std::pair{"listed", &listed}}) {
        SCOPED_TRACE(how);
        EXPECT_EQ(assemble_big("1", *index, base).fetched_chunks, 1u);
    }
}

TEST_F(AssemblyTest, a_repository_of_the_previous_format_still_reads_beside_chunked_versions) {
    add_version("1", base);
    ab_publish::publish_report whole = publish(ar::FORMAT_FILE_LIST);
    EXPECT_EQ(whole.chunks_written, 0u);
    EXPECT_EQ(metadata().format, ar::FORMAT_FILE_LIST);
    // Four bytes at the end lengthen the last chunk or start a new one; the chunks before it stay,
    // hence the bound of one fetched chunk at the end of the test.
    add_version("2", base + "more");
    publish(ar::FORMAT_CHUNKED);
    EXPECT_EQ(metadata().format, ar::FORMAT_CHUNKED);

    ar::file_list old_list = file_list("1"), new_list = file_list("2");
    EXPECT_EQ(old_list.format, ar::FORMAT_FILE_LIST);
    EXPECT_EQ(new_list.format, ar::FORMAT_CHUNKED);
    // In the previous format the object is the whole file, stored under the file's own SHA-256, so
    // it is checked directly against its entry.
    for (const ar::file_entry &entry : old_list.entries) {
        if (entry.type != ar::entry_type::file) continue;
        std::string why;
        EXPECT_TRUE(ar::check_object(read_file(repo + "/objects/" + entry.sha256), entry.size,
                                     entry.sha256, &why))
            << entry.path << ": " << why;
    }
    // Publishing whole files again later keeps the metadata at format 2.
    add_version("3", "x");
    publish(ar::FORMAT_FILE_LIST);
    EXPECT_EQ(metadata().format, ar::FORMAT_CHUNKED);
    EXPECT_EQ(file_list("3").format, ar::FORMAT_FILE_LIST);

    // A device holding version 1 (whole files) assembles version 2 from it.
    EXPECT_LE(assemble_big("2", installed("1"), base + "more").fetched_chunks, 1u);
}

}  // namespace

TEST(ChunkIndex, holds_the_regular_files_of_a_tree_and_never_follows_a_link) {
    test_support::scratch_dir scratch;
    const std::string inside = random_bytes(5, 300000), outside = random_bytes(6, 300000);
    write_file(scratch / "version/sub/a.bin", inside);
    write_file(scratch / "elsewhere.bin", outside);
    ASSERT_EQ(symlink("../elsewhere.bin", (scratch / "version/link.bin").c_str()), 0);
    // This link leads to the directory that contains the tree, so following it would walk into the
    // tree again and again.
    ASSERT_EQ(symlink("..", (scratch / "version/up").c_str()), 0);
    // Opening a FIFO for reading blocks until a writer comes, so an indexer that opened every
    // entry would hang here.
    ASSERT_EQ(mkfifo((scratch / "version/fifo").c_str(), 0600), 0);
    ar::chunk_index index;
    std::string why;
    ASSERT_TRUE(ar::index_tree(scratch / "version", ar::FORMAT_2_CHUNKS, &index, &why)) << why;
    EXPECT_EQ(index.files, std::vector<std::string>{scratch / "version/sub/a.bin"});
    EXPECT_EQ(index.bytes, inside.size());
    // A link is refused when named directly too, not only when met on the walk through a tree.
    EXPECT_FALSE(ar::index_file(scratch / "version/link.bin", ar::FORMAT_2_CHUNKS, &index, &why));
}
