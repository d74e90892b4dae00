// The field writers and the message head: the bytes of each field, the fit
// rule at the end of the payload, and the head's reset of the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "protocol_test_util.h"

namespace protocol_test {
namespace {

using namespace asset_bundle_protocol;

using writer = std::function<int(cmdbuf *)>;

// Each copy is preceded by a space, so the result joins straight onto text that ends in a byte:
// "01 01 2D" + repeat_hex("78", 2) gives "01 01 2D 78 78". A count of 0 gives an empty string.
std::string repeat_hex(const char *byte, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += std::string(" ") + byte;
    return text;
}

// The writer is a std::function so that lambdas with and without captures can sit in one table.
struct encoding_case {
    const char *name;
    writer write;
    std::string expected;  // after the three bytes already in the buffer
};

TEST(FieldWriters, each_field_is_tag_then_big_endian_value_appended_without_gap) {
    // The lambda for this text captures it by reference, so it must outlive the table. With its
    // closing NUL it counts 301 = 0x012D, which makes both count bytes non-zero and shows their
    // order.
    const std::string long_text(300, 'x');
    const encoding_case cases[] = {
        {"uint32 0x01020304", [](cmdbuf *b) { return cmdbuf_put_uint32(b, 0x01020304); },
         "07 01 02 03 04"},
        {"uint32 0", [](cmdbuf *b) { return cmdbuf_put_uint32(b, 0); }, "07 00 00 00 00"},
        {"uint32 0xFFFFFFFE", [](cmdbuf *b) { return cmdbuf_put_uint32(b, 0xFFFFFFFE); },
         "07 FF FF FF FE"},
        {"enum 0x01020304", [](cmdbuf *b) { return cmdbuf_put_enum(b, 0x01020304); },
         "00 01 02 03 04"},
        {"bool true", [](cmdbuf *b) { return cmdbuf_put_bool(b, true); }, "08 01"},
        {"bool false", [](cmdbuf *b) { return cmdbuf_put_bool(b, false); }, "08 00"},
        {"string ab", [](cmdbuf *b) { return cmdbuf_put_string(b, "ab"); },
         "01 00 03 61 62 00"},
        {"empty string", [](cmdbuf *b) { return cmdbuf_put_string(b, ""); }, "01 00 01 00"},
        {"string of 300 characters: count 301 = 01 2D",
         [&](cmdbuf *b) { return cmdbuf_put_string(b, long_text.c_str()); },
         "01 01 2D" + repeat_hex("78", 300) + " 00"},
        {"string with a byte above 0x7F", [](cmdbuf *b) { return cmdbuf_put_string(b, "\xC3\xA9"); },
         "01 00 03 C3 A9 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Length 3 and read_pos 1 differ from each other and from zero, so a writer that starts at
        // the beginning, or at the read position, is noticed.
        cmdbuf buf = dirty_buffer(3, 1);
        buf.payload[0] = 0xAA;
        buf.payload[1] = 0xBB;
        buf.payload[2] = 0xCC;
        EXPECT_EQ(0, c.write(&buf));
        // hex() prints exactly `length` bytes, so this comparison checks the new length as well as
        // the contents.
        EXPECT_EQ(hex(buf), "AA BB CC " + c.expected);
        EXPECT_EQ(buf.read_pos, 1u);
        // The byte just after the field must still be filler. The longest case ends at 3 + 304 =
        // 307, well inside the payload, so the index is valid.
        EXPECT_EQ(buf.payload[buf.length], 0xEE) << "wrote past the field";
    }
}

// `field_size` is the whole encoding: tag, value and, for a string, the two count bytes and the
// NUL. For "abc" that is 1 + 2 + 3 + 1 = 7.
struct fit_case {
    const char *name;
    writer write;
    uint32_t field_size;
};

TEST(FieldWriters, field_one_byte_larger_than_free_space_is_refused_and_exact_fit_fills_payload) {
    const fit_case cases[] = {
        {"uint32", [](cmdbuf *b) { return cmdbuf_put_uint32(b, 0x01020304); }, 5},
        {"enum", [](cmdbuf *b) { return cmdbuf_put_enum(b, 0x01020304); }, 5},
        {"bool", [](cmdbuf *b) { return cmdbuf_put_bool(b, true); }, 2},
        {"string abc", [](cmdbuf *b) { return cmdbuf_put_string(b, "abc"); }, 7},
        {"empty string", [](cmdbuf *b) { return cmdbuf_put_string(b, ""); }, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One byte short is the boundary of the fit rule, and 0 is a payload already full. For a
        // uint32 these are 4 and 0 free bytes.
        for (uint32_t free_bytes : {c.field_size - 1, 0u}) {
            SCOPED_TRACE("free bytes: " + std::to_string(free_bytes));
            cmdbuf buf = dirty_buffer(CMDBUF_CAPACITY - free_bytes);
            EXPECT_EQ(-1, c.write(&buf));
            EXPECT_EQ(buf.length, CMDBUF_CAPACITY - free_bytes);
            // A refused field must not leave even its tag behind, so the whole free tail is
            // compared with the filler. With no free bytes the loop has nothing to check.
            for (uint32_t i = buf.length; i < CMDBUF_CAPACITY; ++i)
                ASSERT_EQ(buf.payload[i], 0xEE) << "refused field left byte " << i;
        }
        // For a uint32 the buffer starts at 1024 - 5 = 1019 bytes and must end at exactly 1024.
        cmdbuf buf = dirty_buffer(CMDBUF_CAPACITY - c.field_size);
        EXPECT_EQ(0, c.write(&buf));
        EXPECT_EQ(buf.length, CMDBUF_CAPACITY);
    }
}

// A string costs its characters plus 4 bytes, so 1021 characters need 1025 and miss by one. The
// count for 65,535 characters is 65,536, which is 0 in 16 bits; for 65,540 it is 65,541, which
// would be cut to 5.
TEST(FieldWriters, text_too_long_for_payload_is_refused_whatever_its_length) {
    // 65,535 characters and more make a count that no longer fits in two
    // bytes; cut to 16 bits some of them would look small enough to fit.
    for (size_t characters : {1021u, 65535u, 65536u, 65540u, 70000u}) {
        SCOPED_TRACE("characters: " + std::to_string(characters));
        std::string text(characters, 'x');
        cmdbuf buf = dirty_buffer(0);
        EXPECT_EQ(-1, cmdbuf_put_string(&buf, text.c_str()));
        EXPECT_EQ(buf.length, 0u);
        EXPECT_EQ(buf.payload[0], 0xEE);
    }
    // 1020 characters + NUL + tag + two count bytes = 1024, the largest text an empty buffer
    // takes.
    std::string longest(1020, 'x');
    cmdbuf buf = dirty_buffer(0);
    EXPECT_EQ(0, cmdbuf_put_string(&buf, longest.c_str()));
    EXPECT_EQ(buf.length, CMDBUF_CAPACITY);
    // Eight characters of hex text are three bytes: the tag and the count 1021 = 0x03FD.
    EXPECT_EQ(hex(buf).substr(0, 8), "01 03 FD");
}

struct head_case {
    const char *name;
    uint32_t seq;
    int type;
    const char *bundle_name;
    const char *expected;
};

// The head is an enum field with the type, a uint32 field with the sequence number and a string
// field with the bundle name, in that order.
TEST(MessageHead, head_discards_whatever_the_buffer_held) {
    const head_case cases[] = {
        {"type 3, seq 0x01020304", 0x01020304, 3, "ab",
         "00 00 00 00 03 07 01 02 03 04 01 00 03 61 62 00"},
        {"type 0x0A0B0C0D, seq 0", 0, 0x0A0B0C0D, "",
         "00 0A 0B 0C 0D 07 00 00 00 00 01 00 01 00"},
        {"seq 0xFFFFFFFF", 0xFFFFFFFF, 1, "", "00 00 00 00 01 07 FF FF FF FF 01 00 01 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t old_length : {0u, 7u, uint32_t{CMDBUF_CAPACITY}}) {
            SCOPED_TRACE("length before: " + std::to_string(old_length));
            // The read position becomes 3, 6 or 515 for the three lengths. It is never 0, so the
            // check below proves that the head resets it.
            cmdbuf buf = dirty_buffer(old_length, old_length / 2 + 3);
            EXPECT_EQ(0, gen_msg_header(&buf, c.seq, c.type, c.bundle_name));
            EXPECT_EQ(hex(buf), c.expected);
            EXPECT_EQ(buf.read_pos, 0u);
        }
    }
}

TEST(MessageHead, name_that_does_not_fit_leaves_type_and_sequence_number) {
    std::string name(1011, 'n');  // 10 + 3 + 1012 = 1025 bytes
    cmdbuf buf = dirty_buffer();
    EXPECT_EQ(-1, gen_msg_header(&buf, 9, 2, name.c_str()));
    // A result of -1 does not mean an empty buffer: the head is written field by field, and the
    // two that fitted, 5 bytes each, stay.
    EXPECT_EQ(hex(buf), "00 00 00 00 02 07 00 00 00 09");

    // One character less gives 10 + 3 + 1011 = 1024, an exact fit.
    name.pop_back();
    buf = dirty_buffer();
    EXPECT_EQ(0, gen_msg_header(&buf, 9, 2, name.c_str()));
    EXPECT_EQ(buf.length, CMDBUF_CAPACITY);
}

TEST(MessageHead, null_buffer_is_refused) { EXPECT_EQ(-1, gen_msg_header(nullptr, 1, 1, "")); }

}  // namespace
}  // namespace protocol_test
