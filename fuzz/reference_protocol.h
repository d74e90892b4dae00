// An independent model of the message catalogue for the fuzz targets: an
// encoder that lays out a message field by field, and readers that follow the
// reading rules over plain bytes. The targets compare the library's writers,
// builders, readers and receive path against it.
#ifndef ASSET_BUNDLE_FUZZ_REFERENCE_PROTOCOL_H
#define ASSET_BUNDLE_FUZZ_REFERENCE_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "message_protocol.h"

namespace reference_protocol {

// The numbers of the catalogue: tags and message types.
namespace catalogue = asset_bundle_protocol;

using bytes = std::vector<uint8_t>;

// Field encoders: append the field to `out`. Texts are taken up to their
// first NUL and written with that NUL.
void put_enum(bytes &out, uint32_t value);
void put_uint32(bytes &out, uint32_t value);
void put_bool(bytes &out, bool value);
void put_string(bytes &out, const std::string &text);

// The head of every message: ENUM type, UINT32 sequence number, STRING name.
bytes head(uint32_t type, uint32_t seq, const std::string &bundle_name);

// The text as a C string sees it: up to its first NUL.
std::string c_text(const std::string &text);

// A reader over received bytes, following the reading rules. Results as the
// library's readers give them; `pos` is the read position.
struct reader {
    const bytes &data;
    size_t pos = 0;

    size_t unread() const { return data.size() - pos; }
    // 0 and *text (cut to size - 1 characters, then at its first NUL), or
    // -1, -2, -3, -4.
    int get_string(size_t size, std::string *text);
    int get_bool(bool *value);
    int get_tagged_u32(uint8_t tag, uint32_t *value);
    // The head: 0 with *type and *seq and pos 10, or -1.
    int get_head(uint32_t *type, uint32_t *seq);
};

// A received message as the library's receive path must take it.
struct received {
    int result = 0;  // the receive callback's result when nothing else happens
    bool well_formed = false;
    uint32_t type = 0;
    std::string bundle_name, first_path, second_path, content_version;
    bool flag = false;
};

// Decodes a message delivered to the library (with its buffer available):
// 0 for an empty delivery, -2 above the payload capacity, -99 malformed,
// -100 a type the library does not receive; well_formed for types 4 and 6.
received decode_received(const bytes &message);

}  // namespace reference_protocol

#endif
