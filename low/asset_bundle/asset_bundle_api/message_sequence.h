// Numbering of outgoing messages: 1, 2, ..., 4294967295, 1, ... never 0.
#ifndef ASSET_BUNDLE_MESSAGE_SEQUENCE_H
#define ASSET_BUNDLE_MESSAGE_SEQUENCE_H

#include <cstdint>

namespace asset_bundle_client {

// The number that follows `seq`: seq + 1, or 1 instead of 0.
uint32_t msg_seq_after(uint32_t seq);

// Hands out the counter's value (1 at load) and advances it.
uint32_t next_msg_seq();

}  // namespace asset_bundle_client

#endif
