// Helpers of the protocol tests: buffers shown and written as hex text, so a
// failure prints the bytes the way the message catalogue lists them.
#ifndef ASSET_BUNDLE_TESTS_PROTOCOL_TEST_UTIL_H
#define ASSET_BUNDLE_TESTS_PROTOCOL_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "message_protocol.h"

namespace protocol_test {

// "00 07 1F ...": the first `length` payload bytes.
std::string hex(const cmdbuf &buf);
// The bytes of a text such as "00 07 1F"; white space between bytes is ignored.
std::vector<uint8_t> bytes(const std::string &hex_text);
// A buffer whose whole payload holds 0xEE and whose length and read_pos hold
// `length` and `read_pos`, as a buffer left over from an earlier message.
cmdbuf dirty_buffer(uint32_t length = CMDBUF_CAPACITY, uint32_t read_pos = 0);
// A buffer that holds `data` as a received message (read_pos 0).
cmdbuf received(const std::vector<uint8_t> &data);

}  // namespace protocol_test

#endif
