/*
 * Builds the byte-exact packets that the tool tests send and compare against. Each builder starts
 * from a zeroed cmdbuf, lets the library's own generator fill it and copies the used bytes into a
 * vector, so the expectations follow the library's wire format without spelling it out. A
 * generator that fails is reported as a test failure, and the bytes are still returned. Callers
 * pass the sequence number for packets of the library's side, since these are compared whole; the
 * server's packets carry fixed ones.
 */
#include "packets.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "asset_bundle/asset_bundle_intern.h"

namespace tool_test {

namespace {

// Copies only the first `length` bytes, as the payload array may be larger than the message in it.
packet bytes_of(const cmdbuf &buf) { return packet(buf.payload, buf.payload + buf.length); }

}  // namespace

packet new_content_packet(const std::string &bundle, const std::string &first_path,
                          const std::string &second_path, bool flag,
                          const std::string &content_version) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_new_content(&buf, 900, bundle, first_path,
                                                          second_path, flag, content_version));
    return bytes_of(buf);
}

packet unregistered_packet(const std::string &bundle) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_unregistered(&buf, 901, bundle));
    return bytes_of(buf);
}

packet check_and_download_packet(uint32_t seq) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_check_and_download(&buf, seq));
    return bytes_of(buf);
}

packet register_packet(uint32_t seq, const std::string &bundle, const std::string &content_version,
                       uint32_t type_version, uint32_t opaque) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_register(&buf, seq, bundle, content_version,
                                                       type_version, opaque));
    return bytes_of(buf);
}

packet activation_complete_packet(uint32_t seq, const std::string &bundle,
                                  const std::string &content_version, uint32_t activation) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_activation_complete(&buf, seq, bundle,
                                                                  content_version, activation));
    return bytes_of(buf);
}

packet unregister_packet(uint32_t seq, const std::string &bundle) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_unregister(&buf, seq, bundle));
    return bytes_of(buf);
}

std::string hex(const packet &bytes) {
    std::string text;
    // Two digits, the space and the terminating NUL. A uint8_t is at most ff, so it always fits;
    // the bytes 0 and 31 give "00 1f " with a space at the end.
    char b[4];
    for (uint8_t byte : bytes) {
        std::snprintf(b, sizeof b, "%02x ", byte);
        text += b;
    }
    return text;
}

}  // namespace tool_test
