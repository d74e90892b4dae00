// Field writers and readers of the server protocol, and the message
// catalogue. Internal to the library (and shared with the reference server);
// only the builders of asset_bundle_intern are exported.
//
// Every field is one tag byte and its value; numbers are big-endian.
//
//   CMD_TAG_ENUM   0x00  4-byte value                      5 bytes
//   CMD_TAG_STRING 0x01  2-byte count n, then n bytes      3 + n bytes
//                        (the characters and their NUL)
//   CMD_TAG_UINT32 0x07  4-byte value                      5 bytes
//   CMD_TAG_BOOL   0x08  1 byte, 0x01 true / 0x00 false    2 bytes
//
// Every message opens with the head: ENUM type, UINT32 sequence number,
// STRING bundle name. What follows the head, by type:
//
//   1 MSG_CHECK_AND_DOWNLOAD   library -> server   (bundle name "")
//   2 MSG_REGISTER             library -> server   STRING content_version,
//                                                  UINT32 type_version,
//                                                  UINT32 opaque_value
//   3 MSG_UNREGISTER           library -> server   -
//   4 MSG_NEW_CONTENT          server -> library   STRING first_path,
//                                                  STRING second_path,
//                                                  BOOL flag,
//                                                  STRING content_version
//   5 MSG_ACTIVATION_COMPLETE  library -> server   STRING content_version,
//                                                  ENUM activation
//   6 MSG_UNREGISTERED         server -> library   -
//
// A message has no length field: it ends where the payload ends, and a
// received message of type 4 or 6 must end right after its last field.
#ifndef ASSET_BUNDLE_MESSAGE_PROTOCOL_H
#define ASSET_BUNDLE_MESSAGE_PROTOCOL_H

#include <cstddef>
#include <cstdint>

#include "asset_bundle/asset_bundle_intern.h"

namespace asset_bundle_protocol {

enum : uint8_t {
    CMD_TAG_ENUM = 0x00,
    CMD_TAG_STRING = 0x01,
    CMD_TAG_UINT32 = 0x07,
    CMD_TAG_BOOL = 0x08,
};

enum : uint32_t {
    MSG_CHECK_AND_DOWNLOAD = 1,
    MSG_REGISTER = 2,
    MSG_UNREGISTER = 3,
    MSG_NEW_CONTENT = 4,
    MSG_ACTIVATION_COMPLETE = 5,
    MSG_UNREGISTERED = 6,
};

// Capacities (terminating NUL included) into which received texts are read.
enum : uint32_t {
    BUNDLE_NAME_CAPACITY = 512,
    PATH_CAPACITY = 4096,
    CONTENT_VERSION_CAPACITY = 512,
};

// A text that is not copied: `size` characters at `data`, none of them NUL.
// It need not be followed by a NUL (a view into a received message is not).
struct text_view {
    const char *data;
    size_t size;
};
// The text up to its first NUL.
text_view view_of(const char *text);

// Writers: append one field when it fits in the free payload (1024 - length),
// else write nothing and return -1. A field may fill the payload exactly.
int cmdbuf_put_enum(cmdbuf *buf, uint32_t value);
int cmdbuf_put_uint32(cmdbuf *buf, uint32_t value);
int cmdbuf_put_bool(cmdbuf *buf, bool value);
// The text's characters, then a NUL.
int cmdbuf_put_text(cmdbuf *buf, text_view text);
// The text up to its first NUL, with that NUL.
int cmdbuf_put_string(cmdbuf *buf, const char *text);

// Resets the buffer to the ENUM field of `type` (length 5, read_pos 0), then
// appends the sequence number and the bundle name. 0, or -1 when they do not fit.
int gen_msg_head(cmdbuf *buf, uint32_t seq, int type, text_view bundle_name);
int gen_msg_header(cmdbuf *buf, uint32_t seq, int type, const char *bundle_name);

// The library's own builders of the messages it sends: the same bytes as the
// exported gen_msg_* builders, from texts that are not copied first.
int build_register(cmdbuf *buf, uint32_t seq, text_view bundle_name, text_view content_version,
                   uint32_t type_version, uint32_t opaque_value);
int build_unregister(cmdbuf *buf, uint32_t seq, text_view bundle_name);
int build_activation_complete(cmdbuf *buf, uint32_t seq, text_view bundle_name,
                              text_view content_version, asset_bundle_activation activation);

// Reads a STRING field at read_pos into dest (size bytes, NUL always
// written on success): copies at most size - 1 characters, skips the rest of
// the field. -1: fewer than 3 bytes unread; -2: not a STRING tag; -4: size 0;
// -3: the count runs past the end. On -1, -2 and -4 nothing is consumed.
int cmdbuf_get_string(cmdbuf *buf, char *dest, size_t size);
// Reads a STRING field as cmdbuf_get_string would into `size` bytes, with
// the same results, but hands back the text where it lies in the payload:
// the characters that cmdbuf_get_string keeps, up to the first NUL.
int cmdbuf_get_text(cmdbuf *buf, size_t size, text_view *text);
// Reads a BOOL field: 0 and *value (any non-zero byte is true), or -1.
int cmdbuf_get_bool(cmdbuf *buf, bool *value);
// Reads the ENUM type and the UINT32 sequence number from the start of the
// message: 0 with *type, *seq (when seq is not null) and read_pos 10, or -1
// when the head is malformed. The library passes null: it never looks at the
// sequence number of a received message.
int cmdbuf_get_head(cmdbuf *buf, uint32_t *type, uint32_t *seq);
// Readers of the fields that only the server receives: 0 and *value, or -1
// when fewer than 5 bytes remain or the tag differs.
int cmdbuf_get_uint32(cmdbuf *buf, uint32_t *value);
int cmdbuf_get_enum(cmdbuf *buf, uint32_t *value);

// Loads received bytes into a buffer: 0, or -1 when there are more than
// CMDBUF_CAPACITY of them.
int cmdbuf_load(cmdbuf *buf, const void *data, size_t size);

}  // namespace asset_bundle_protocol

#endif
