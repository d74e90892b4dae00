/*
 * Converts between buffers and hex text and prepares buffers in a known state, so that tests can
 * compare whole messages as strings.
 */
#include "protocol_test_util.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace protocol_test {

std::string hex(const cmdbuf &buf) {
    std::string text;
    char byte[4];
    // A length beyond the payload is cut to the capacity, so printing a damaged buffer does not
    // read past its end.
    uint32_t length = buf.length <= CMDBUF_CAPACITY ? buf.length : CMDBUF_CAPACITY;
    for (uint32_t i = 0; i < length; ++i) {
        // The longest piece is a space, two digits and the NUL, exactly the four bytes of `byte`.
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", buf.payload[i]);
        text += byte;
    }
    return text;
}

std::vector<uint8_t> bytes(const std::string &hex_text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex_text) {
        // Spaces are dropped before digits are paired, so "0 7" is the byte 07.
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        digits += c;
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex text: " + hex_text);
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

cmdbuf dirty_buffer(uint32_t length, uint32_t read_pos) {
    cmdbuf buf;
    // Filling the whole payload makes a stray write at any position visible.
    std::memset(buf.payload, 0xEE, sizeof buf.payload);
    buf.length = length;
    buf.read_pos = read_pos;
    return buf;
}

cmdbuf received(const std::vector<uint8_t> &data) {
    cmdbuf buf = dirty_buffer(0, 0);
    if (asset_bundle_protocol::cmdbuf_load(&buf, data.data(), data.size()) != 0)
        throw std::invalid_argument("message longer than a buffer");
    return buf;
}

}  // namespace protocol_test
