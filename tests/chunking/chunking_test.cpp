// The chunker, chunk lists and chunk objects on their own: cuts within the
// sizes and back in step after an edit, lists that lie, objects that are
// corrupted or expand past their raw size, and format-2 file lists.
#include <gtest/gtest.h>

#include <zstd.h>

#include <functional>
#include <random>
#include <set>

#include "chunk_list.h"
#include "chunking.h"
#include "digest.h"
#include "file_list.h"
#include "metadata.h"
#include "random_content.h"

namespace ar = ab_repository;

using chunking_test::random_bytes;

namespace {

// Cuts generated data into chunks, describes them in lists and objects, and feeds both sound and
// damaged ones to the checking functions. Most cases start from an input that is accepted and
// change one thing, then look for a piece of the expected reason, so a refusal on other grounds
// fails the test. Lists and documents are digested after the change, which lets them past the
// digest check to the rule being tested. The later tests do the same for file lists and metadata,
// format by format. Everything runs in memory, with random content made from fixed seeds.
std::vector<std::string> cut(const std::string &data,
                             const ar::chunk_sizes &sizes = ar::FORMAT_2_CHUNKS) {
    std::vector<std::string> chunks;
    for (size_t at = 0; at < data.size();) {
        // The chunker sees all the data that is left, so it can tell the end of the file from a
        // cut. It must return at least 1, or this loop would not end; empty data gives no chunks.
        size_t length = ar::chunk_length(reinterpret_cast<const unsigned char *>(&data[at]),
                                         data.size() - at, sizes);
        chunks.push_back(data.substr(at, length));
        at += length;
    }
    return chunks;
}

// Gives each chunk a stored size equal to its raw size, as if none were compressed. That is enough
// here, since checking a list does not need the chunks themselves.
ar::chunk_list list_of(const std::vector<std::string> &chunks) {
    ar::chunk_list list;
    for (const std::string &chunk : chunks) {
        list.chunks.push_back({ar::sha256_hex(chunk), chunk.size(), chunk.size()});
        list.size += chunk.size();
    }
    return list;
}

// Writes the list as JSON and digests those bytes, so a false list still matches its reference and
// has to be caught by its sizes. The file size is separate so that a test can misstate it alone.
bool check(const ar::chunk_list &list, uint64_t file_size, std::string *why) {
    std::string bytes = ar::chunk_list_to_json(list);
    ar::chunk_list parsed;
    return ar::check_chunk_list(bytes, {ar::sha256_hex(bytes), bytes.size()}, file_size, &parsed,
                                why);
}

// Each format's sizes, the average its chunks of random content come to,
// and (format 2, whose cuts devices in the field rely on) the SHA-256 of
// the lengths it cuts 16 MiB of seed 1 into, which must never change.
struct format_cuts {
    uint32_t format;
    double least_average_kib, most_average_kib;
    const char *lengths_sha256;  // or null
};

class Chunker : public ::testing::TestWithParam<format_cuts> {};

TEST_P(Chunker, cuts_within_the_sizes_and_falls_back_in_step_after_edits) {
    const format_cuts &c = GetParam();
    const ar::chunk_sizes &sizes = ar::chunk_sizes_of(c.format);
    EXPECT_GE(sizes.min, ar::MIN_CHUNK);
    EXPECT_LE(sizes.max, ar::MAX_CHUNK);
    const size_t size = 16 << 20;
    std::string data = random_bytes(1, size);
    std::vector<std::string> chunks = cut(data, sizes);
    std::string lengths;
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(chunks[i].size(), sizes.max);
        // The last chunk ends where the data ends and may be shorter than the minimum.
        if (i + 1 < chunks.size()) {
            EXPECT_GE(chunks[i].size(), sizes.min);
        }
        // The comma keeps the lengths apart: without it 12 and 3 would give the same text as 1 and
        // 23, and different cuts could share a digest.
        lengths += std::to_string(chunks[i].size()) + ",";
    }
    // 16 MiB is 16384 KiB, so an average of 70 to 90 KiB means 183 to 234 chunks, and one of 42 to
    // 56 KiB means 293 to 390.
    double average_kib = double(size) / 1024 / double(chunks.size());
    EXPECT_GE(average_kib, c.least_average_kib);
    EXPECT_LE(average_kib, c.most_average_kib);
    if (c.lengths_sha256 != nullptr) {
        EXPECT_EQ(ar::sha256_hex(lengths), c.lengths_sha256);
    }

    // An insertion near the start and an overwrite in the middle each
    // change the chunk they fall in and at most the next; the rest stay.
    std::string edited = data;
    edited.insert(5000, random_bytes(2, 1024));
    // Applied after the insertion, so it covers bytes that stood 1024 earlier in the original
    // data. The length does not change, so nothing behind it moves further.
    edited.replace(size / 2, 10 * 1024, random_bytes(3, 10 * 1024));
    std::vector<std::string> after = cut(edited, sizes);
    std::set<std::string> before(chunks.begin(), chunks.end());
    size_t changed = 0;
    // Counts chunks by content, wherever they now lie: two edits with two chunks each give the
    // limit of 4.
    for (const std::string &chunk : after) changed += before.count(chunk) == 0;
    EXPECT_LE(changed, 4u);
    // The same last chunk shows that the cuts were in step again by the end of the data, despite
    // the shift of 1024 bytes.
    EXPECT_EQ(after.back(), chunks.back());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Chunker,
    ::testing::Values(
        format_cuts{ar::FORMAT_CHUNKED, 70, 90,
                    "1554377b112466722df7b19fb1c8eab41c0c6333b0a15c046f90b94b8d915880"},
        format_cuts{ar::FORMAT_PAGED, 42, 56, nullptr}),
    [](const ::testing::TestParamInfo<format_cuts> &info) {
        // GoogleTest takes only letters, digits and underscores in these names, and each must be
        // unique; the format number gives both.
        return "format_" + std::to_string(info.param.format);
    });

TEST(ChunkList, a_list_that_lies_about_sizes_is_refused) {
    std::vector<std::string> chunks = cut(random_bytes(3, 600000));
    // The lies below change the first, the second and the last chunk, which have to be three
    // different ones.
    ASSERT_GE(chunks.size(), 3u);
    const ar::chunk_list good = list_of(chunks);
    std::string why;
    // The unchanged list must pass first; otherwise the refusals below would prove nothing about
    // the lies.
    ASSERT_TRUE(check(good, good.size, &why)) << why;

    // A lie edits a copy of the good list, the file size the list is checked against, or both;
    // reason is a part of the message expected.
    struct lie {
        const char *name;
        std::function<void(ar::chunk_list *, uint64_t *)> change;
        const char *reason;
    };
    // Some lies break the sum as well: a first chunk of MIN_CHUNK - 1 bytes also makes the total
    // too small. The reason expected shows that the fault of the single chunk is reported before
    // the total. Where size and stored change together, it is to keep the stored size from being
    // the fault.
    const std::vector<lie> lies = {
        {"the file is longer", [](ar::chunk_list *, uint64_t *size) { *size += 1; }, "the file has"},
        {"the chunks add up to less",
         [](ar::chunk_list *l, uint64_t *) { l->chunks.back().size = l->chunks.back().stored -= 1; },
         "chunks hold"},
        {"a chunk larger than the maximum",
         [](ar::chunk_list *l, uint64_t *) { l->chunks[0].size = ar::MAX_CHUNK + 1; },
         "from 0 to"},
        {"a short chunk before the last",
         [](ar::chunk_list *l, uint64_t *) { l->chunks[0].size = l->chunks[0].stored = ar::MIN_CHUNK - 1; },
         "shorter than"},
        {"stored larger than raw",
         [](ar::chunk_list *l, uint64_t *) { l->chunks[1].stored = l->chunks[1].size + 1; },
         "stored in"},
        {"nothing stored", [](ar::chunk_list *l, uint64_t *) { l->chunks[1].stored = 0; },
         "stored in"},
        {"an empty chunk at the end",
         [](ar::chunk_list *l, uint64_t *) { l->chunks.push_back({std::string(64, 'a'), 0, 0}); },
         "empty chunk"},
        {"chunks past the file's end",
         [](ar::chunk_list *l, uint64_t *) { l->chunks.push_back(l->chunks.back()); },
         "more than the file"},
    };
    for (const lie &item : lies) {
        ar::chunk_list list = good;
        uint64_t file_size = good.size;
        item.change(&list, &file_size);
        EXPECT_FALSE(check(list, file_size, &why)) << item.name;
        EXPECT_NE(why.find(item.reason), std::string::npos) << item.name << ": " << why;
    }

    // The digest and the bound on its size hold before a byte is parsed.
    std::string bytes = ar::chunk_list_to_json(good);
    ar::chunk_list parsed;
    EXPECT_FALSE(ar::check_chunk_list(bytes, {std::string(64, '0'), bytes.size()}, good.size,
                                      &parsed, &why));
    EXPECT_NE(why.find("SHA-256"), std::string::npos) << why;
    // The digest matches this time, so the refusal has to come from the announced size, one byte
    // over what a file of 10 bytes may have.
    EXPECT_FALSE(ar::check_chunk_list(bytes, {ar::sha256_hex(bytes), ar::max_chunk_list_bytes(10) + 1},
                                      10, &parsed, &why));
    EXPECT_NE(why.find("more than a file of"), std::string::npos) << why;
}

TEST(ChunkObjects, decoded_within_the_raw_size_and_checked_against_the_hash) {
    const std::string text(100000, 'x');
    const std::string packed = ar::encode_chunk(text);
    ASSERT_LT(packed.size(), text.size());
    // The hash and the first size describe the raw bytes, the second size the object as stored.
    ar::chunk_ref ref{ar::sha256_hex(text), text.size(), packed.size()};
    std::string raw, why;
    ASSERT_TRUE(ar::decode_chunk(ref, packed, &raw, &why)) << why;
    EXPECT_EQ(raw, text);
    const std::string noise = random_bytes(4, 50000);
    EXPECT_EQ(ar::encode_chunk(noise), noise);  // stored raw when zstd does not help

    // A frame that expands past the raw size its list announces: zstd stops
    // at the buffer's end, nothing is written beyond it.
    std::string bomb(ZSTD_compressBound(ar::MAX_CHUNK), '\0');
    // The buffer starts at the largest size zstd may need and is then cut to what the compressor
    // wrote, so that bomb.size() is the true length of the frame.
    bomb.resize(ZSTD_compress(bomb.data(), bomb.size(), std::string(ar::MAX_CHUNK, 'y').data(),
                              ar::MAX_CHUNK, 3));
    // The hash is the right one for the first 1000 bytes of the frame. A decoder that merely
    // stopped at 1000 would pass the hash check, so the overrun itself has to be an error.
    ar::chunk_ref small{ar::sha256_hex(std::string(1000, 'y')), 1000, bomb.size()};
    EXPECT_FALSE(ar::decode_chunk(small, bomb, &raw, &why));
    EXPECT_NE(why.find("does not decompress into its 1000 bytes"), std::string::npos) << why;

    // A frame that makes fewer bytes than announced.
    ar::chunk_ref big{ref.sha256, text.size() + 1, packed.size()};
    EXPECT_FALSE(ar::decode_chunk(big, packed, &raw, &why));

    struct damage {
        const char *name;
        ar::chunk_ref chunk;
        std::string stored;
        const char *reason;
    };
    std::string flipped = packed;
    // Damage inside a compressed frame can surface as a decompression error or as a hash that
    // differs, depending on where it falls.
    flipped[flipped.size() / 2] ^= 0x10;
    std::string noise_flipped = noise;
    // This object is stored raw, so the flipped bit changes neither size and only the hash can
    // show it.
    noise_flipped[100] ^= 1;
    const ar::chunk_ref noise_ref{ar::sha256_hex(noise), noise.size(), noise.size()};
    const std::vector<damage> cases = {
        {"a corrupted raw chunk", noise_ref, noise_flipped, "SHA-256"},
        {"a corrupted compressed chunk", ref, flipped, ""},
        {"a truncated object", noise_ref, noise.substr(1), "bytes stored instead of"},
    };
    for (const damage &item : cases) {
        EXPECT_FALSE(ar::decode_chunk(item.chunk, item.stored, &raw, &why)) << item.name;
        EXPECT_NE(why.find(item.reason), std::string::npos) << item.name << ": " << why;
    }
}

// Wraps one entry in a document for the bundle and version that the check below is asked for.
// Lists of other formats are made from it by changing the digit.
std::string format_2_list(const std::string &entry_json) {
    return std::string("{\"format\": 2, \"bundle\": \"maps\", \"content_version\": \"2.0\", "
                       "\"entries\": [") +
           entry_json + "]}";
}

TEST(FileListFormats, format_2_names_a_chunk_list_per_file_and_format_1_still_reads) {
    const std::string hex(64, 'a');
    // Kept without its braces so that the chunks field can be added inside the same entry.
    const std::string file = "\"path\": \"asset_bundle.mf\", \"type\": \"file\", \"size\": 40, "
                             "\"mode\": \"0644\", \"sha256\": \"" + hex + "\"";
    const std::string chunks = ", \"chunks\": {\"sha256\": \"" + hex + "\", \"size\": 120}";
    struct item {
        const char *name;
        std::string bytes;
        bool accepted;
        const char *reason;
    };
    std::string format_1 = format_2_list("{" + file + "}");
    // The first "2," in the text is the format number, as the version reads "2.0"; only that digit
    // is replaced.
    format_1.replace(format_1.find("2,"), 1, "1");
    std::string format_1_chunks = format_1;
    // Replacing no characters inserts the field just before the brace that closes the entry, so it
    // belongs to the file and not to the document.
    format_1_chunks.replace(format_1_chunks.find("}]"), 0, chunks);
    std::string format_3 = format_2_list("{" + file + chunks + "}");
    format_3.replace(format_3.find("2,"), 1, "3");
    std::string format_4 = format_3;
    format_4.replace(format_4.find("3,"), 1, "4");
    const std::vector<item> cases = {
        {"format 2 with its chunk list", format_2_list("{" + file + chunks + "}"), true, ""},
        {"format 2 without", format_2_list("{" + file + "}"), false, "no field \"chunks\""},
        {"format 1 as before", format_1, true, ""},
        {"format 1 naming chunks", format_1_chunks, false,
         "unknown field \"chunks\""},
        {"a chunk list too large for its file",
         format_2_list("{" + file + ", \"chunks\": {\"sha256\": \"" + hex + "\", \"size\": 99999}}"),
         false, "a chunk list of 99999 bytes"},
        {"format 3 as one document", format_3, false, "format 3 that is not in pages"},
        {"an unknown format", format_4, false, "unknown file list format 4"},
    };
    for (const item &c : cases) {
        ar::file_list list;
        std::string why;
        // The reference is made from the bytes themselves, so digest and size agree and the
        // content alone decides.
        bool ok = ar::check_file_list(c.bytes, {ar::sha256_hex(c.bytes), c.bytes.size()}, "maps",
                                      "2.0", ar::content_limits{}, &list, &why);
        EXPECT_EQ(ok, c.accepted) << c.name << ": " << why;
        if (!c.accepted) {
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        } else if (list.format == ar::FORMAT_CHUNKED) {
            // 120 is the size of the chunk list; the file's own size is 40.
            EXPECT_EQ(list.chunk_lists.at("asset_bundle.mf").size, 120u);
        } else {
            EXPECT_TRUE(list.chunk_lists.empty());
        }
    }
}

TEST(MetadataFormats, formats_1_to_3_read_and_a_later_one_is_refused) {
    ar::repository_metadata metadata;
    metadata.version = 3;
    metadata.expires = 2000000000;
    for (uint32_t format : {1u, 2u, 3u, 4u}) {
        // Format 4 is written out like the others, so it is the parser that has to refuse it.
        metadata.format = format;
        ar::repository_metadata parsed;
        std::string why;
        EXPECT_EQ(ar::parse_metadata(ar::metadata_to_json(metadata), &parsed, &why), format < 4)
            << format << ": " << why;
        if (format < 4) {
            EXPECT_EQ(parsed.format, format);
        } else {
            // Compares the whole message, which shows that the format was the reason and nothing
            // else in the document.
            EXPECT_EQ(why, "unknown format 4");
        }
    }
}

}  // namespace
