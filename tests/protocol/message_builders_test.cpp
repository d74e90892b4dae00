// The six message builders: their exact bytes, the size budget of the
// payload, texts cut at a NUL, and a round trip of each through the readers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol_test_util.h"

namespace protocol_test {
namespace {

namespace intern = asset_bundle_intern;
using namespace asset_bundle_protocol;

using builder = std::function<int(cmdbuf *)>;

struct bytes_case {
    const char *name;
    builder build;
    const char *expected;
};

// The tables spell out the wire format byte for byte, so a change of field order, tag or type
// number fails here even if writers and readers change together and the round trips still pass.
TEST(MessageBuilders, write_the_exact_bytes_of_each_message) {
    const bytes_case cases[] = {
        {"check and download, seq 1",
         [](cmdbuf *b) { return intern::gen_msg_check_and_download(b, 1); },
         "00 00 00 00 01 07 00 00 00 01 01 00 01 00"},
        {"register, seq 258, ab, 7, 3, 0",
         [](cmdbuf *b) { return intern::gen_msg_register(b, 258, "ab", "7", 3, 0); },
         "00 00 00 00 02 07 00 00 01 02 01 00 03 61 62 00 01 00 02 37 00 07 00 00 00 03 07 00 "
         "00 00 00"},
        {"register, numbers big-endian",
         [](cmdbuf *b) {
             // The bytes within each number differ, and so do the numbers, so swapped bytes and
             // swapped arguments both show up in the expected text.
             return intern::gen_msg_register(b, 0x01020304, "", "", 0xA1B2C3D4, 0x0055AA00);
         },
         "00 00 00 00 02 07 01 02 03 04 01 00 01 00 01 00 01 00 07 A1 B2 C3 D4 07 00 55 AA 00"},
        {"unregister, seq 7, ab", [](cmdbuf *b) { return intern::gen_msg_unregister(b, 7, "ab"); },
         "00 00 00 00 03 07 00 00 00 07 01 00 03 61 62 00"},
        {"new content, ab, /p, /q, true, 7",
         [](cmdbuf *b) { return intern::gen_msg_new_content(b, 9, "ab", "/p", "/q", true, "7"); },
         "00 00 00 00 04 07 00 00 00 09 01 00 03 61 62 00 "
         "01 00 03 2F 70 00 01 00 03 2F 71 00 08 01 01 00 02 37 00"},
        {"new content, flag false, empty texts",
         [](cmdbuf *b) { return intern::gen_msg_new_content(b, 9, "ab", "", "", false, ""); },
         "00 00 00 00 04 07 00 00 00 09 01 00 03 61 62 00 "
         "01 00 01 00 01 00 01 00 08 00 01 00 01 00"},
        {"activation complete, seq 5, ab, 7, 1",
         [](cmdbuf *b) { return intern::gen_msg_activation_complete(b, 5, "ab", "7", 1); },
         "00 00 00 00 05 07 00 00 00 05 01 00 03 61 62 00 01 00 02 37 00 00 00 00 00 01"},
        {"activation complete, activation big-endian",
         [](cmdbuf *b) { return intern::gen_msg_activation_complete(b, 5, "", "", 0x01020304); },
         "00 00 00 00 05 07 00 00 00 05 01 00 01 00 01 00 01 00 00 01 02 03 04"},
        {"unregistered, seq 7, ab",
         [](cmdbuf *b) { return intern::gen_msg_unregistered(b, 7, "ab"); },
         "00 00 00 00 06 07 00 00 00 07 01 00 03 61 62 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built over a full buffer left from an earlier message: the head
        // must discard it.
        cmdbuf buf = dirty_buffer(CMDBUF_CAPACITY, 600);
        EXPECT_EQ(0, c.build(&buf));
        EXPECT_EQ(hex(buf), c.expected);
        EXPECT_EQ(buf.read_pos, 0u);
    }
}

// Byte 0 is the enum tag and bytes 1 to 4 hold the type big-endian, so payload[4] is its lowest
// byte, 3 or 6 here.
TEST(MessageBuilders, unregister_and_unregistered_differ_only_in_the_type_byte) {
    cmdbuf unregister = dirty_buffer(), unregistered = dirty_buffer();
    ASSERT_EQ(0, intern::gen_msg_unregister(&unregister, 0x01020304, "maps"));
    ASSERT_EQ(0, intern::gen_msg_unregistered(&unregistered, 0x01020304, "maps"));
    ASSERT_EQ(unregister.length, unregistered.length);
    EXPECT_EQ(unregister.payload[4], 3);
    EXPECT_EQ(unregistered.payload[4], 6);
    // With that one byte made equal, the complete messages must be equal too.
    unregistered.payload[4] = 3;
    EXPECT_EQ(hex(unregister), hex(unregistered));
}

TEST(MessageBuilders, texts_are_encoded_up_to_their_first_nul) {
    // The explicit lengths are needed: a std::string built from the literal alone would stop at
    // the first NUL, and there would be nothing left to cut.
    const std::string name("ab\0cd", 5);
    const std::string version("7\0x", 3);
    cmdbuf cut = dirty_buffer(), plain = dirty_buffer();
    // The builder takes the strings with their embedded NULs, and the message must equal the one
    // built from "ab" and "7": neither the count nor the bytes may include what follows the NUL.
    ASSERT_EQ(0, intern::gen_msg_register(&cut, 1, name, version, 3, 0));
    ASSERT_EQ(0, intern::gen_msg_register(&plain, 1, "ab", "7", 3, 0));
    EXPECT_EQ(hex(cut), hex(plain));

    // The second path starts with a NUL and is therefore encoded as an empty text, 01 00 01 00.
    // `cut` still holds the register message, which the new head discards.
    ASSERT_EQ(0, intern::gen_msg_new_content(&cut, 1, name, std::string("/p\0/x", 5),
                                             std::string("\0/q", 3), true, version));
    EXPECT_EQ(hex(cut),
              "00 00 00 00 04 07 00 00 00 01 01 00 03 61 62 00 "
              "01 00 03 2F 70 00 01 00 01 00 08 01 01 00 02 37 00");
}

// The other arguments are ones the builders accept elsewhere in these tests, so the null buffer is
// what makes each call return -1.
TEST(MessageBuilders, null_buffer_is_refused) {
    EXPECT_EQ(-1, intern::gen_msg_check_and_download(nullptr, 1));
    EXPECT_EQ(-1, intern::gen_msg_register(nullptr, 1, "ab", "7", 3, 0));
    EXPECT_EQ(-1, intern::gen_msg_unregister(nullptr, 1, "ab"));
    EXPECT_EQ(-1, intern::gen_msg_new_content(nullptr, 1, "ab", "/p", "/q", true, "7"));
    EXPECT_EQ(-1, intern::gen_msg_activation_complete(nullptr, 1, "ab", "7", 1));
    EXPECT_EQ(-1, intern::gen_msg_unregistered(nullptr, 1, "ab"));
}

// The 28 bytes are 10 for type and sequence number, 4 for each of the two strings and 5 for each
// of the two numbers.
TEST(MessageBuilders, register_of_996_characters_fills_payload_and_997_is_refused_at_last_field) {
    // 28 bytes besides the characters of the bundle name and the content
    // version; the split between the two does not matter.
    for (size_t name_chars : {0u, 1u, 500u, 996u}) {
        SCOPED_TRACE("bundle name characters: " + std::to_string(name_chars));
        std::string name(name_chars, 'n');
        // Name and version always total 996 characters, so each split gives 996 + 28 = 1024 bytes.
        // The splits 0 and 996 also cover an empty name and an empty version.
        std::string version(996 - name_chars, 'v');
        cmdbuf buf = dirty_buffer(0);
        EXPECT_EQ(0, intern::gen_msg_register(&buf, 1, name, version, 3, 0xCAFE));
        EXPECT_EQ(buf.length, CMDBUF_CAPACITY);
        // Each byte before the last takes three characters of hex text, so position 3 * 1019
        // starts the last five bytes, the field of the opaque value.
        EXPECT_EQ(hex(buf).substr(3 * (CMDBUF_CAPACITY - 5)), "07 00 00 CA FE");

        // With 997 characters the fields before the last one take 1020 bytes. The last needs 5 and
        // finds 4.
        version += 'v';
        buf = dirty_buffer(0);
        EXPECT_EQ(-1, intern::gen_msg_register(&buf, 1, name, version, 3, 0xCAFE));
        EXPECT_EQ(buf.length, CMDBUF_CAPACITY - 4) << "every field but the opaque value";
        // The first free byte is still filler, so the refused field did not even write its tag.
        EXPECT_EQ(buf.payload[CMDBUF_CAPACITY - 4], 0xEE);
    }
}

// `fixed_bytes` is what the message takes with all its texts empty; each character adds one byte
// to that.
struct budget_case {
    const char *name;
    uint32_t fixed_bytes;
    // Builds the message with `chars` characters spread over its texts.
    std::function<int(cmdbuf *, size_t chars)> build;
};

// The fixed parts add up from the fields: 14 for a head with an empty name, 4 for each further
// string, 5 for a number or enum and 2 for a bool. New content is 14 + 4 + 4 + 2 + 4 = 28,
// activation complete 14 + 4 + 5 = 23.
TEST(MessageBuilders, each_message_fits_exactly_at_its_size_budget_and_not_one_byte_more) {
    auto text = [](size_t n) { return std::string(n, 't'); };
    const budget_case cases[] = {
        {"unregister: 14 + name", 14,
         [&](cmdbuf *b, size_t n) { return intern::gen_msg_unregister(b, 1, text(n)); }},
        {"unregistered: 14 + name", 14,
         [&](cmdbuf *b, size_t n) { return intern::gen_msg_unregistered(b, 1, text(n)); }},
        {"register: 28 + name and version", 28,
         [&](cmdbuf *b, size_t n) {
             // The second text takes the remainder, so an odd count loses no character: 997
             // becomes 498 and 499.
             return intern::gen_msg_register(b, 1, text(n / 2), text(n - n / 2), 3, 4);
         }},
        {"new content: 28 + name, paths and version", 28,
         [&](cmdbuf *b, size_t n) {
             // Three texts get a quarter each and the version gets the rest: 997 becomes 249, 249,
             // 249 and 250.
             return intern::gen_msg_new_content(b, 1, text(n / 4), text(n / 4), text(n / 4), true,
                                                text(n - 3 * (n / 4)));
         }},
        {"new content, long first path", 28,
         [&](cmdbuf *b, size_t n) {
             // A single path takes the whole budget of 996 characters, so the limit on writing is
             // the payload as a whole.
             return intern::gen_msg_new_content(b, 1, "", text(n), "", false, "");
         }},
        {"activation complete: 23 + name and version", 23,
         [&](cmdbuf *b, size_t n) {
             return intern::gen_msg_activation_complete(b, 1, text(n / 2), text(n - n / 2), 2);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // For register this is 1024 - 28 = 996 characters, and the second build uses 997.
        size_t fitting = CMDBUF_CAPACITY - c.fixed_bytes;
        cmdbuf buf = dirty_buffer();
        EXPECT_EQ(0, c.build(&buf, fitting));
        EXPECT_EQ(buf.length, CMDBUF_CAPACITY);
        buf = dirty_buffer();
        EXPECT_EQ(-1, c.build(&buf, fitting + 1));
        // The full message would be 1025 bytes and each field is at least 2 long, so what was
        // written before the refused field stays below the capacity.
        EXPECT_LT(buf.length, CMDBUF_CAPACITY);
    }
}

// Reads a whole received message field by field, as the receive side does.
struct read_message {
    uint32_t type = 0;
    uint32_t seq = 0;
    std::string name;

    // The fields must be read in the order they were written, since each read moves read_pos on.
    // After success the buffer stands at the first field behind the bundle name; after a failure
    // `name` keeps its old value.
    int head(cmdbuf *buf) {
        // The capacity of a bundle name is the limit for this read, not the size of the payload.
        char text[BUNDLE_NAME_CAPACITY];
        if (cmdbuf_get_head(buf, &type, &seq) != 0) return -1;
        if (cmdbuf_get_string(buf, text, sizeof text) != 0) return -1;
        name = text;
        return 0;
    }
};

// Reads the next string field with `size` as the receiver's capacity, so calls must follow the
// order of the fields. A failed read is recorded, but the test goes on.
std::string get_string(cmdbuf *buf, size_t size) {
    std::string text(size, 'Z');
    EXPECT_EQ(0, cmdbuf_get_string(buf, text.data(), size));
    // The buffer is `size` characters long; going through c_str() drops the NUL and the leftover
    // 'Z' filler after it.
    return text.c_str();
}

// Moves past the next uint32 field. As with get_string, a failure is recorded without ending the
// test.
uint32_t get_uint32(cmdbuf *buf) {
    uint32_t value = 0;
    EXPECT_EQ(0, cmdbuf_get_uint32(buf, &value));
    return value;
}

TEST(MessageRoundTrip, check_and_download_reads_back_with_empty_name) {
    cmdbuf buf = dirty_buffer();
    // The largest sequence number has its top bit set, which would show a sign error in the
    // conversion on either side.
    ASSERT_EQ(0, intern::gen_msg_check_and_download(&buf, 0xFFFFFFFF));
    read_message m;
    ASSERT_EQ(0, m.head(&buf));
    EXPECT_EQ(m.type, MSG_CHECK_AND_DOWNLOAD);
    EXPECT_EQ(m.seq, 0xFFFFFFFFu);
    EXPECT_EQ(m.name, "");
    // Read position equal to length means that the head was the entire message and no byte was
    // left over.
    EXPECT_EQ(buf.read_pos, buf.length);
}

TEST(MessageRoundTrip, register_reads_back_every_field) {
    cmdbuf buf = dirty_buffer();
    // The two numbers differ and both have the top bit set, so a swap or a signed conversion would
    // be seen.
    ASSERT_EQ(0, intern::gen_msg_register(&buf, 77, "maps", "1.2.3", 0x80000001, 0xFFFFFFFF));
    read_message m;
    ASSERT_EQ(0, m.head(&buf));
    EXPECT_EQ(m.type, MSG_REGISTER);
    EXPECT_EQ(m.seq, 77u);
    EXPECT_EQ(m.name, "maps");
    EXPECT_EQ(get_string(&buf, CONTENT_VERSION_CAPACITY), "1.2.3");
    EXPECT_EQ(get_uint32(&buf), 0x80000001u);
    EXPECT_EQ(get_uint32(&buf), 0xFFFFFFFFu);
    EXPECT_EQ(buf.read_pos, buf.length);
}

TEST(MessageRoundTrip, unregister_and_unregistered_carry_only_the_name) {
    // Both builders have the same signature, so one list of function pointers can drive the same
    // checks.
    for (auto build : {intern::gen_msg_unregister, intern::gen_msg_unregistered}) {
        cmdbuf buf = dirty_buffer();
        ASSERT_EQ(0, build(&buf, 3, "maps/eu"));
        read_message m;
        ASSERT_EQ(0, m.head(&buf));
        SCOPED_TRACE("type " + std::to_string(m.type));
        // Either type is accepted because the loop does not know which builder it holds; the exact
        // type byte of each is pinned by the MessageBuilders tests.
        EXPECT_TRUE(m.type == MSG_UNREGISTER || m.type == MSG_UNREGISTERED);
        EXPECT_EQ(m.seq, 3u);
        EXPECT_EQ(m.name, "maps/eu");
        EXPECT_EQ(buf.read_pos, buf.length);
    }
}

TEST(MessageRoundTrip, new_content_reads_back_with_the_receive_side_capacities) {
    // The message stays inside the payload: 28 fixed bytes + 4 + 700 + 2 + 3 characters = 737.
    const std::string first(700, 'f');  // longer than a bundle name may be read
    for (bool flag : {true, false}) {
        SCOPED_TRACE(flag ? "flag true" : "flag false");
        cmdbuf buf = dirty_buffer();
        ASSERT_EQ(0, intern::gen_msg_new_content(&buf, 12, "maps", first, "/q", flag, "2.0"));
        read_message m;
        ASSERT_EQ(0, m.head(&buf));
        EXPECT_EQ(m.type, MSG_NEW_CONTENT);
        EXPECT_EQ(m.name, "maps");
        EXPECT_EQ(get_string(&buf, PATH_CAPACITY), first);
        EXPECT_EQ(get_string(&buf, PATH_CAPACITY), "/q");
        // Starts as the opposite of the expected flag, so a read that reports success without
        // storing anything fails the next check.
        bool value = !flag;
        EXPECT_EQ(0, cmdbuf_get_bool(&buf, &value));
        EXPECT_EQ(value, flag);
        EXPECT_EQ(get_string(&buf, CONTENT_VERSION_CAPACITY), "2.0");
        EXPECT_EQ(buf.read_pos, buf.length);
    }
}

TEST(MessageRoundTrip, activation_complete_reads_back_every_field) {
    for (asset_bundle_activation activation : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE("activation " + std::to_string(activation));
        cmdbuf buf = dirty_buffer();
        ASSERT_EQ(0, intern::gen_msg_activation_complete(&buf, 5, "maps", "2.0", activation));
        read_message m;
        ASSERT_EQ(0, m.head(&buf));
        EXPECT_EQ(m.type, MSG_ACTIVATION_COMPLETE);
        EXPECT_EQ(m.name, "maps");
        EXPECT_EQ(get_string(&buf, CONTENT_VERSION_CAPACITY), "2.0");
        // 99 is none of the four values in the loop, so an untouched output cannot pass for a
        // value that was read.
        uint32_t value = 99;
        EXPECT_EQ(0, cmdbuf_get_enum(&buf, &value));
        EXPECT_EQ(value, activation);
        EXPECT_EQ(buf.read_pos, buf.length);
    }
}

}  // namespace
}  // namespace protocol_test
