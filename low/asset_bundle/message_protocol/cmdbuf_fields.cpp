// The field writers and readers: the only code that knows byte order and tags.
#include <cstring>

#include "message_protocol.h"

namespace asset_bundle_protocol {

namespace {

// Needs length to stay within CMDBUF_CAPACITY, or the unsigned subtraction would wrap to a huge
// count. The writers keep this by checking the space before they advance length.
uint32_t free_bytes(const cmdbuf *buf) { return CMDBUF_CAPACITY - buf->length; }

// Shifts give the same bytes on every host: 0x01020304 is stored as 01 02 03 04.
void store_be32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Each byte is widened before its shift; a plain uint8_t would promote to int, where a byte of
// 0x80 or more shifted by 24 reaches the sign bit.
uint32_t load_be32(const uint8_t *at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) |
           uint32_t{at[3]};
}

int put_tagged_u32(cmdbuf *buf, uint8_t tag, uint32_t value) {
    // One tag byte and four value bytes. Checking first means a refused field leaves the buffer
    // unchanged.
    if (free_bytes(buf) < 5) return -1;
    uint8_t *at = buf->payload + buf->length;
    at[0] = tag;
    store_be32(at + 1, value);
    buf->length += 5;
    return 0;
}

int get_tagged_u32(cmdbuf *buf, uint8_t tag, uint32_t *value) {
    // On a short field or another tag neither read_pos nor *value changes, so the caller may try a
    // different reader at the same place.
    if (buf->length - buf->read_pos < 5 || buf->payload[buf->read_pos] != tag) return -1;
    *value = load_be32(buf->payload + buf->read_pos + 1);
    buf->read_pos += 5;
    return 0;
}

}  // namespace

int cmdbuf_put_enum(cmdbuf *buf, uint32_t value) { return put_tagged_u32(buf, CMD_TAG_ENUM, value); }

int cmdbuf_put_uint32(cmdbuf *buf, uint32_t value) {
    return put_tagged_u32(buf, CMD_TAG_UINT32, value);
}

int cmdbuf_put_bool(cmdbuf *buf, bool value) {
    if (free_bytes(buf) < 2) return -1;
    buf->payload[buf->length] = CMD_TAG_BOOL;
    buf->payload[buf->length + 1] = value ? 1 : 0;
    buf->length += 2;
    return 0;
}

text_view view_of(const char *text) { return {text, std::strlen(text)}; }

int cmdbuf_put_text(cmdbuf *buf, text_view text) {
    // n counts the characters and the NUL, at full width: a text too long for
    // the two-byte count can never fit anyway.
    size_t n = text.size + 1;
    // The first test protects the subtraction: with 2 bytes free, 2 - 3 would wrap and let any
    // length through.
    if (free_bytes(buf) < 3 || n > free_bytes(buf) - 3) return -1;
    uint8_t *at = buf->payload + buf->length;
    at[0] = CMD_TAG_STRING;
    // The count includes the NUL: "abc" gives n = 4, stored as 00 04, and the field takes 7 bytes.
    at[1] = static_cast<uint8_t>(n >> 8);
    at[2] = static_cast<uint8_t>(n);
    std::memcpy(at + 3, text.data, text.size);
    at[3 + text.size] = '\0';
    buf->length += static_cast<uint32_t>(3 + n);
    return 0;
}

int cmdbuf_put_string(cmdbuf *buf, const char *text) { return cmdbuf_put_text(buf, view_of(text)); }

int gen_msg_head(cmdbuf *buf, uint32_t seq, int type, text_view bundle_name) {
    if (buf == nullptr) return -1;
    buf->payload[0] = CMD_TAG_ENUM;
    store_be32(buf->payload + 1, static_cast<uint32_t>(type));
    buf->payload[5] = CMD_TAG_UINT32;
    store_be32(buf->payload + 6, seq);
    // Set before the name is added, because cmdbuf_put_text appends at length. Whatever the buffer
    // held before is dropped.
    buf->length = 10;
    buf->read_pos = 0;
    return cmdbuf_put_text(buf, bundle_name);
}

int gen_msg_header(cmdbuf *buf, uint32_t seq, int type, const char *bundle_name) {
    if (buf == nullptr) return -1;
    return gen_msg_head(buf, seq, type, view_of(bundle_name));
}

// Returns -1 for fewer than 3 unread bytes, -2 for another tag, -4 for a zero size and -3 for a
// count beyond the unread bytes. read_pos moves only on success.
int cmdbuf_get_text(cmdbuf *buf, size_t size, text_view *text) {
    uint32_t unread = buf->length - buf->read_pos;
    if (unread < 3) return -1;
    const uint8_t *at = buf->payload + buf->read_pos;
    if (at[0] != CMD_TAG_STRING) return -2;
    if (size == 0) return -4;
    uint32_t n = (uint32_t{at[1]} << 8) | uint32_t{at[2]};
    if (n > unread - 3) return -3;
    // The view points into the payload, so it lives no longer than the buffer's contents and may
    // lack a NUL. It stops at the first NUL, at n or at size - 1: "abc" read with size 3 gives
    // "ab", yet the whole field is skipped.
    const char *chars = reinterpret_cast<const char *>(at + 3);
    *text = {chars, strnlen(chars, n < size - 1 ? n : size - 1)};
    buf->read_pos += 3 + n;
    return 0;
}

int cmdbuf_get_string(cmdbuf *buf, char *dest, size_t size) {
    text_view text;
    int result = cmdbuf_get_text(buf, size, &text);
    if (result != 0) return result;
    // The reader limits the text to size - 1 characters, which leaves room in dest for the NUL.
    std::memcpy(dest, text.data, text.size);
    dest[text.size] = '\0';
    return 0;
}

int cmdbuf_get_bool(cmdbuf *buf, bool *value) {
    if (buf->length - buf->read_pos < 2 || buf->payload[buf->read_pos] != CMD_TAG_BOOL) return -1;
    *value = buf->payload[buf->read_pos + 1] != 0;
    buf->read_pos += 2;
    return 0;
}

// Reads from the start of the payload whatever read_pos is, and writes the outputs only once both
// fields have passed.
int cmdbuf_get_head(cmdbuf *buf, uint32_t *type, uint32_t *seq) {
    if (buf->length < 5 || buf->payload[0] != CMD_TAG_ENUM) return -1;
    uint32_t value = load_be32(buf->payload + 1);
    if (buf->length < 10 || buf->payload[5] != CMD_TAG_UINT32) return -1;
    *type = value;
    if (seq != nullptr) *seq = load_be32(buf->payload + 6);
    buf->read_pos = 10;
    return 0;
}

int cmdbuf_get_uint32(cmdbuf *buf, uint32_t *value) {
    return get_tagged_u32(buf, CMD_TAG_UINT32, value);
}

int cmdbuf_get_enum(cmdbuf *buf, uint32_t *value) { return get_tagged_u32(buf, CMD_TAG_ENUM, value); }

int cmdbuf_load(cmdbuf *buf, const void *data, size_t size) {
    if (size > CMDBUF_CAPACITY) return -1;
    // An empty message may come with a null pointer, which memcpy must not be given.
    if (size != 0) std::memcpy(buf->payload, data, size);
    buf->length = static_cast<uint32_t>(size);
    buf->read_pos = 0;
    return 0;
}

}  // namespace asset_bundle_protocol
