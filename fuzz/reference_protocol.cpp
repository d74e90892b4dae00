/*
 * Encodes and decodes messages as tagged fields with big-endian numbers. The put functions append
 * to a byte vector, and head chains three of them to start a message. In the other direction,
 * decode_received drives a reader through the head, the name and then the fields the type calls
 * for. A getter that fails leaves pos unmoved, so a field is consumed whole or not at all.
 */
#include "reference_protocol.h"

namespace reference_protocol {

namespace {

void put_be32(bytes &out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// Does no bounds check: the callers first make sure that four bytes exist from `at`.
uint32_t be32_at(const bytes &data, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | data[at + i];
    return value;
}

// Receive-side capacities (with the NUL) of the texts of a new-content message.
constexpr size_t NAME_SIZE = 512;
constexpr size_t PATH_SIZE = 4096;
constexpr size_t VERSION_SIZE = 512;

}  // namespace

std::string c_text(const std::string &text) { return std::string(text.c_str()); }

void put_enum(bytes &out, uint32_t value) {
    out.push_back(catalogue::CMD_TAG_ENUM);
    put_be32(out, value);
}

void put_uint32(bytes &out, uint32_t value) {
    out.push_back(catalogue::CMD_TAG_UINT32);
    put_be32(out, value);
}

void put_bool(bytes &out, bool value) {
    out.push_back(catalogue::CMD_TAG_BOOL);
    out.push_back(value ? 1 : 0);
}

void put_string(bytes &out, const std::string &text) {
    std::string value = c_text(text);
    // Counts the final NUL: "maps" gives 5, stored as the bytes 0 and 5.
    size_t count = value.size() + 1;
    out.push_back(catalogue::CMD_TAG_STRING);
    out.push_back(static_cast<uint8_t>(count >> 8));
    out.push_back(static_cast<uint8_t>(count));
    out.insert(out.end(), value.begin(), value.end());
    out.push_back(0);
}

bytes head(uint32_t type, uint32_t seq, const std::string &bundle_name) {
    bytes out;
    out.reserve(64 + bundle_name.size());
    put_enum(out, type);
    put_uint32(out, seq);
    put_string(out, bundle_name);
    return out;
}

int reader::get_string(size_t size, std::string *text) {
    if (unread() < 3) return -1;
    if (data[pos] != catalogue::CMD_TAG_STRING) return -2;
    if (size == 0) return -4;
    size_t count = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    // At least three bytes are unread here, so the subtraction cannot wrap.
    if (count > unread() - 3) return -3;
    std::string value(data.begin() + static_cast<long>(pos + 3),
                      data.begin() + static_cast<long>(pos + 3 + count));
    // With size 512, a 600-character text (count 601) is cut to 511, yet pos moves past all 604
    // bytes of the field, so the next read starts at the next tag.
    if (value.size() > size - 1) value.resize(size - 1);
    *text = c_text(value);
    pos += 3 + count;
    return 0;
}

int reader::get_bool(bool *value) {
    if (unread() < 2 || data[pos] != catalogue::CMD_TAG_BOOL) return -1;
    *value = data[pos + 1] != 0;
    pos += 2;
    return 0;
}

int reader::get_tagged_u32(uint8_t tag, uint32_t *value) {
    if (unread() < 5 || data[pos] != tag) return -1;
    *value = be32_at(data, pos + 1);
    pos += 5;
    return 0;
}

// Reads at fixed offsets, whatever pos holds, so it belongs before the other getters.
int reader::get_head(uint32_t *type, uint32_t *seq) {
    if (data.size() < 10 || data[0] != catalogue::CMD_TAG_ENUM ||
        data[5] != catalogue::CMD_TAG_UINT32)
        return -1;
    *type = be32_at(data, 1);
    *seq = be32_at(data, 6);
    pos = 10;
    return 0;
}

received decode_received(const bytes &message) {
    received r;
    if (message.empty()) return r;
    if (message.size() > CMDBUF_CAPACITY) {
        r.result = -2;
        return r;
    }
    // Set ahead of parsing, so that a bare return below reports a malformed message.
    r.result = -99;
    reader in{message};
    uint32_t seq = 0;
    if (in.get_head(&r.type, &seq) != 0 || in.get_string(NAME_SIZE, &r.bundle_name) != 0) return r;
    if (r.type == catalogue::MSG_NEW_CONTENT) {
        if (in.get_string(PATH_SIZE, &r.first_path) != 0 ||
            in.get_string(PATH_SIZE, &r.second_path) != 0 || in.get_bool(&r.flag) != 0 ||
            in.get_string(VERSION_SIZE, &r.content_version) != 0 || in.unread() != 0)
            return r;
    } else if (r.type == catalogue::MSG_UNREGISTERED) {
        if (in.unread() != 0) return r;
    } else {
        // Reached only once the name has parsed: an unknown type with a broken name gives -99
        // instead.
        r.result = -100;
        return r;
    }
    r.result = 0;
    r.well_formed = true;
    return r;
}

}  // namespace reference_protocol
