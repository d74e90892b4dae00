// The readers of received messages: the string reader's results and what it
// consumes, the BOOL, UINT32 and ENUM readers, and the head reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol_test_util.h"

namespace protocol_test {
namespace {

using namespace asset_bundle_protocol;

// Builds a string field: tag 01, a 16-bit big-endian count, then the value. The count is passed
// separately from the value so that a test can make the two disagree. A count of 601 (0x0259)
// becomes the bytes 02 59; bits above the lower 16 are lost.
std::vector<uint8_t> string_field(uint32_t count, const std::string &value) {
    std::vector<uint8_t> field(3 + value.size());
    field[0] = 0x01;
    field[1] = static_cast<uint8_t>(count >> 8);
    field[2] = static_cast<uint8_t>(count);
    std::memcpy(field.data() + 3, value.data(), value.size());
    return field;
}

// One call of the string reader: where it starts in the message, how large a destination it is
// told it has, and what must come back.
struct get_string_case {
    const char *name;
    std::vector<uint8_t> message;
    uint32_t read_pos;
    size_t size;
    int result;
    std::string text;       // checked on 0
    uint32_t new_read_pos;  // checked on 0, -1, -2 and -4
};

// The rows fix the order of the reader's checks as well as their results: fewer than 3 bytes
// unread (-1), then a wrong tag (-2), then size 0 (-4), then a count that runs past the message
// (-3). Rows that break two rules at once show which one wins, so reordering the checks in the
// reader fails here.
TEST(StringReader, results_and_consumed_bytes) {
    // The count includes the final NUL, so this value has 601 bytes and its field 3 + 601 = 604. A
    // 512-byte destination keeps 511 characters and the terminator.
    const std::string long_value = std::string(600, 'v') + '\0';
    // 257 characters and the NUL make 258, or 0x0102, and a field of 261 bytes. A reader that
    // swapped the two count bytes would see 0x0201 = 513, more than the message holds, and fail.
    const std::string count_258 = std::string(257, 'w') + '\0';
    // In the row that cuts "ab" to 2 bytes, the destination gets "a" and a NUL, yet read_pos moves
    // to 3 + 3 = 6. The position depends on the count in the field, not on what fitted.
    const get_string_case cases[] = {
        {"nothing unread", bytes("00 00"), 2, 16, -1, "", 2},
        {"2 bytes unread, though they start a field", bytes("01 00"), 0, 16, -1, "", 0},
        {"2 bytes unread behind other fields", bytes("07 00 00 00 01 01 00"), 5, 16, -1, "", 5},
        {"2 bytes unread take precedence over size 0", bytes("01 00"), 0, 0, -1, "", 0},
        {"UINT32 tag where the string is due", bytes("07 00 01 00"), 0, 16, -2, "", 0},
        {"wrong tag takes precedence over size 0", bytes("08 00 01 00"), 0, 0, -2, "", 0},
        {"size 0", bytes("01 00 03 61 62 00"), 0, 0, -4, "", 0},
        {"size 0 takes precedence over a count past the end", bytes("01 00 09 61"), 0, 0, -4, "",
         0},
        {"3 bytes unread, tag 01, count 1", bytes("01 00 01"), 0, 16, -3, "", 0},
        {"count one past the end", bytes("01 00 04 61 62 00"), 0, 16, -3, "", 0},
        {"count past the end of the message, not of the payload", bytes("01 01 00 61 00"), 0,
         512, -3, "", 0},
        {"count 0 reads the empty text", bytes("01 00 00"), 0, 16, 0, "", 3},
        {"empty text", bytes("01 00 01 00"), 0, 16, 0, "", 4},
        {"ab", bytes("01 00 03 61 62 00"), 0, 16, 0, "ab", 6},
        {"ab into exactly 3 bytes", bytes("01 00 03 61 62 00"), 0, 3, 0, "ab", 6},
        {"ab into 2 bytes is cut, whole field consumed", bytes("01 00 03 61 62 00"), 0, 2, 0,
         "a", 6},
        {"size 1 gives the empty text and consumes the whole field", bytes("01 00 03 61 62 00"),
         0, 1, 0, "", 6},
        {"value without its final NUL is terminated", bytes("01 00 02 61 62"), 0, 16, 0, "ab", 5},
        {"value that holds a NUL ends there", bytes("01 00 05 61 00 62 63 00"), 0, 16, 0, "a", 8},
        {"field behind another one", bytes("07 00 00 00 01 01 00 02 78 00 08 01"), 5, 16, 0, "x",
         10},
        {"count is big-endian (0x0102 = 258)", string_field(0x0102, count_258), 0, 512, 0,
         std::string(257, 'w'), 261},
        {"n = 601 into 512 bytes yields 511 characters", string_field(601, long_value), 0, 512, 0,
         std::string(511, 'v'), 604},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own buffer, so a position left by one case cannot affect the next.
        cmdbuf buf = received(c.message);
        buf.read_pos = c.read_pos;
        // Exactly `size` bytes, so a write past the destination is caught
        // under AddressSanitizer; one byte stands in for size 0.
        std::vector<char> dest(c.size == 0 ? 1 : c.size, 'Z');
        EXPECT_EQ(c.result, cmdbuf_get_string(&buf, dest.data(), c.size));
        if (c.result == 0) {
            EXPECT_EQ(std::string(dest.data()), c.text);
        } else {
            // The destination was filled with 'Z', so a reader that stored even an empty text
            // before failing would show in the first byte.
            EXPECT_EQ(dest[0], 'Z') << "failed read wrote the destination";
        }
        // The position after -3 is deliberately not pinned down, so callers cannot count on it.
        if (c.result != -3) {
            EXPECT_EQ(buf.read_pos, c.new_read_pos);
        }
        // Reading moves read_pos only; the length of the message must stay, whatever the result.
        EXPECT_EQ(buf.length, c.message.size());
    }
}

// The message is 604 + 6 = 610 bytes long. The first read returns 511 characters but must move to
// 604, where the second field starts; stopping after the copied bytes would make the next read see
// a 'v' in place of a tag.
TEST(StringReader, long_value_cut_to_destination_is_followed_by_the_next_field) {
    // The cut must not leave the reader inside the field.
    std::vector<uint8_t> message = string_field(601, std::string(600, 'v') + '\0');
    std::vector<uint8_t> next = bytes("01 00 03 6F 6B 00");
    message.insert(message.end(), next.begin(), next.end());
    cmdbuf buf = received(message);
    buf.read_pos = 0;
    char dest[512];
    ASSERT_EQ(0, cmdbuf_get_string(&buf, dest, sizeof dest));
    EXPECT_EQ(std::strlen(dest), 511u);
    ASSERT_EQ(0, cmdbuf_get_string(&buf, dest, sizeof dest));
    EXPECT_STREQ(dest, "ok");
    // Both fields together use up the message exactly, so nothing may be left unread.
    EXPECT_EQ(buf.read_pos, buf.length);
}

// For a failing row `value` is not compared; it only decides what the variable starts with.
struct bool_case {
    const char *message;
    int result;
    bool value;
};

TEST(BoolReader, any_nonzero_value_byte_is_true_and_tag_and_length_are_checked) {
    const bool_case cases[] = {
        {"08 01", 0, true}, {"08 00", 0, false}, {"08 02", 0, true}, {"08 FF", 0, true},
        {"07 01", -1, false}, {"01 01", -1, false}, {"08", -1, false}, {"", -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        cmdbuf buf = received(bytes(c.message));
        // Starts as the opposite of what is expected, so a reader that returns 0 without storing
        // anything fails the comparison.
        bool value = !c.value;
        EXPECT_EQ(c.result, cmdbuf_get_bool(&buf, &value));
        if (c.result == 0) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(buf.read_pos, 2u);
        }
    }
}

// The two fields hold different values: a reader that started at index 0 in place of read_pos
// would return false here.
TEST(BoolReader, reads_at_read_pos_behind_other_fields) {
    cmdbuf buf = received(bytes("08 00 08 01"));
    buf.read_pos = 2;
    bool value = false;
    EXPECT_EQ(0, cmdbuf_get_bool(&buf, &value));
    EXPECT_TRUE(value);
    EXPECT_EQ(buf.read_pos, 4u);
    // read_pos now equals the length, so the reader must report an error and not look past the
    // message.
    EXPECT_EQ(-1, cmdbuf_get_bool(&buf, &value)) << "nothing left";
}

// The function pointer lets both readers share one table, since they differ only in the tag they
// accept.
struct number_case {
    const char *name;
    int (*read)(cmdbuf *, uint32_t *);
    const char *message;
    int result;
    uint32_t value;
};

// Both fields are a tag and 4 bytes, 5 in total. The bytes 01 02 03 04 differ from each other, so
// a wrong byte order cannot pass. Each reader is also given the other's tag, which it must refuse.
TEST(NumberReaders, uint32_and_enum_read_big_endian_under_their_own_tag) {
    const number_case cases[] = {
        {"uint32", cmdbuf_get_uint32, "07 01 02 03 04", 0, 0x01020304},
        {"uint32 0xFFFFFFFF", cmdbuf_get_uint32, "07 FF FF FF FF 08", 0, 0xFFFFFFFF},
        {"uint32 under the ENUM tag", cmdbuf_get_uint32, "00 01 02 03 04", -1, 0},
        {"uint32 with 4 bytes left", cmdbuf_get_uint32, "07 01 02 03", -1, 0},
        {"enum", cmdbuf_get_enum, "00 01 02 03 04", 0, 0x01020304},
        {"enum 0", cmdbuf_get_enum, "00 00 00 00 00", 0, 0},
        {"enum under the UINT32 tag", cmdbuf_get_enum, "07 00 00 00 01", -1, 0},
        {"enum with 4 bytes left", cmdbuf_get_enum, "00 00 00 00", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cmdbuf buf = received(bytes(c.message));
        // A marker that no row expects, so a value that was never stored is noticed.
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(c.result, c.read(&buf, &value));
        if (c.result == 0) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(buf.read_pos, 5u);
        } else {
            // After a failure the position is where it was, so the same field can still be tried
            // with another reader.
            EXPECT_EQ(buf.read_pos, 0u);
        }
    }
}

// One message head; `type` and `seq` are compared only when the result is 0.
struct head_case {
    const char *name;
    const char *message;
    int result;
    uint32_t type;
    uint32_t seq;
};

// A head is 10 bytes: tag 00 with a 4-byte type, then tag 07 with a 4-byte sequence number. The
// malformed rows break one part at a time: the first tag, the length (9 bytes is one too few), or
// the second tag at index 5. Fields behind the head are allowed and stay unread.
TEST(HeadReader, accepts_enum_then_uint32_and_refuses_malformed_heads) {
    const head_case cases[] = {
        {"type 4, seq 0, name", "00 00 00 00 04 07 00 00 00 00 01 00 01 00", 0, 4, 0},
        {"type and seq are big-endian", "00 01 02 03 04 07 05 06 07 08", 0, 0x01020304,
         0x05060708},
        {"exactly 10 bytes", "00 00 00 00 06 07 FF FF FF FF", 0, 6, 0xFFFFFFFF},
        {"first byte 01", "01 00 00 00 04 07 00 00 00 01 01 00 01 00", -1, 0, 0},
        {"first byte 07", "07 00 00 00 04 07 00 00 00 01 01 00 01 00", -1, 0, 0},
        {"9 bytes", "00 00 00 00 04 07 00 00 00", -1, 0, 0},
        {"5 bytes", "00 00 00 00 04", -1, 0, 0},
        {"4 bytes", "00 00 00 00", -1, 0, 0},
        {"empty", "", -1, 0, 0},
        {"byte 5 is 00", "00 00 00 00 04 00 00 00 00 01 01 00 01 00", -1, 0, 0},
        {"byte 5 is 01", "00 00 00 00 04 01 00 00 00 01 01 00 01 00", -1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cmdbuf buf = received(bytes(c.message));
        // Starting at 3 makes a reader that honours read_pos fail on the valid rows. The empty
        // message keeps 0, so that the position does not lie beyond its length.
        buf.read_pos = buf.length >= 3 ? 3 : 0;  // the head is read from index 0 regardless
        uint32_t type = 0xDEADBEEF, seq = 0xDEADBEEF;
        EXPECT_EQ(c.result, cmdbuf_get_head(&buf, &type, &seq));
        if (c.result == 0) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(seq, c.seq);
            // The position ends just behind the head, where the reader of the first field has to
            // start, although it was 3 before.
            EXPECT_EQ(buf.read_pos, 10u);
        }
    }
}

// A null pointer for the sequence number skips storing it but not its bytes: the position must
// still reach 10.
TEST(HeadReader, sequence_number_may_be_ignored) {
    cmdbuf buf = received(bytes("00 00 00 00 06 07 00 00 00 2A 01 00 01 00"));
    uint32_t type = 0;
    EXPECT_EQ(0, cmdbuf_get_head(&buf, &type, nullptr));
    EXPECT_EQ(type, 6u);
    EXPECT_EQ(buf.read_pos, 10u);
}

// Checks the limit from both sides: exactly CMDBUF_CAPACITY bytes are accepted, one more is
// refused.
TEST(ReceivedBytes, load_sets_length_and_rewinds_and_refuses_more_than_capacity) {
    std::vector<uint8_t> data(CMDBUF_CAPACITY, 0x5A);
    cmdbuf buf = dirty_buffer(3, 2);
    EXPECT_EQ(0, cmdbuf_load(&buf, data.data(), data.size()));
    EXPECT_EQ(buf.length, CMDBUF_CAPACITY);
    EXPECT_EQ(buf.read_pos, 0u);
    // The last byte shows that the copy reached the end of the payload.
    EXPECT_EQ(buf.payload[CMDBUF_CAPACITY - 1], 0x5A);

    // Now one byte over the capacity. Only the result is checked, so what the buffer holds after a
    // refusal stays open.
    data.push_back(0x5A);
    EXPECT_EQ(-1, cmdbuf_load(&buf, data.data(), data.size()));
}

}  // namespace
}  // namespace protocol_test
