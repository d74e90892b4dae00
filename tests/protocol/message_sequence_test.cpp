// Numbering of outgoing messages. The counter's source is compiled into
// this test's own translation unit, so that a case can set the counter
// where it wants (the library keeps it to itself); every test case runs in
// a process of its own, so each starts from the counter's load-time value.
#include <gtest/gtest.h>

#include <cstdint>

#include "message_sequence.cpp"

namespace {

using asset_bundle_client::msg_seq_after;
using asset_bundle_client::next_msg_seq;

TEST(MessageSequence, first_message_is_numbered_1_then_2) {
    EXPECT_EQ(next_msg_seq(), 1u);
    EXPECT_EQ(next_msg_seq(), 2u);
}

TEST(MessageSequence, number_after_the_largest_wraps_to_1_never_0) {
    const struct {
        uint32_t seq;
        uint32_t after;
    } cases[] = {
        {1, 2}, {0, 1}, {0x7FFFFFFF, 0x80000000}, {0xFFFFFFFE, 0xFFFFFFFF}, {0xFFFFFFFF, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seq);
        EXPECT_EQ(msg_seq_after(c.seq), c.after);
    }
}

TEST(MessageSequence, counter_hands_out_consecutive_numbers) {
    for (uint32_t expected = 1; expected <= 100000; ++expected) {
        uint32_t seq = next_msg_seq();
        if (seq != expected) {
            ADD_FAILURE() << "message " << expected << " numbered " << seq;
            return;
        }
    }
}

// The counter itself, set near the top: after the largest number comes 1,
// never 0, and then the numbers go on.
TEST(MessageSequence, counter_wraps_from_the_largest_number_to_1) {
    asset_bundle_client::sequence_counter = UINT32_MAX - 2;
    EXPECT_EQ(next_msg_seq(), UINT32_MAX - 2);
    EXPECT_EQ(next_msg_seq(), UINT32_MAX - 1);
    EXPECT_EQ(next_msg_seq(), UINT32_MAX);
    EXPECT_EQ(next_msg_seq(), 1u);
    EXPECT_EQ(next_msg_seq(), 2u);
}

}  // namespace
