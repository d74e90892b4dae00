/*
 * Hands out numbers from one unlocked counter, so calls must not overlap.
 */
#include "message_sequence.h"

namespace asset_bundle_client {

namespace {
uint32_t sequence_counter = 1;
}

uint32_t msg_seq_after(uint32_t seq) {
    // Unsigned wrap is well defined: 4294967295 + 1 gives 0.
    uint32_t next = seq + 1;
    return next == 0 ? 1 : next;
}

uint32_t next_msg_seq() {
    uint32_t seq = sequence_counter;
    sequence_counter = msg_seq_after(seq);
    return seq;
}

}  // namespace asset_bundle_client
