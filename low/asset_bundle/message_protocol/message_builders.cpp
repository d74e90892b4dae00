// The six message builders; their fields follow the catalogue in
// message_protocol.h. The exported ones encode each text up to its first NUL.
#include "message_protocol.h"

namespace asset_bundle_protocol {

// A failure can leave the fields written so far in the buffer, so only a result of 0 makes it fit
// to send. With name "ab" and version "1" the message takes 10 + 6 + 5 + 5 + 5 = 31 bytes.
int build_register(cmdbuf *buf, uint32_t seq, text_view bundle_name, text_view content_version,
                   uint32_t type_version, uint32_t opaque_value) {
    if (gen_msg_head(buf, seq, MSG_REGISTER, bundle_name) != 0) return -1;
    if (cmdbuf_put_text(buf, content_version) != 0) return -1;
    if (cmdbuf_put_uint32(buf, type_version) != 0) return -1;
    return cmdbuf_put_uint32(buf, opaque_value);
}

int build_unregister(cmdbuf *buf, uint32_t seq, text_view bundle_name) {
    // The head writer already appends the bundle name, which is the last field here.
    return gen_msg_head(buf, seq, MSG_UNREGISTER, bundle_name);
}

int build_activation_complete(cmdbuf *buf, uint32_t seq, text_view bundle_name,
                              text_view content_version, asset_bundle_activation activation) {
    if (gen_msg_head(buf, seq, MSG_ACTIVATION_COMPLETE, bundle_name) != 0) return -1;
    if (cmdbuf_put_text(buf, content_version) != 0) return -1;
    // Written with the enum tag, so cmdbuf_get_uint32 would refuse this field; it has to be read
    // with cmdbuf_get_enum.
    return cmdbuf_put_enum(buf, activation);
}

}  // namespace asset_bundle_protocol

namespace asset_bundle_intern {

using namespace asset_bundle_protocol;

namespace {
// Going through c_str() cuts the text at an embedded NUL. The view borrows the string's storage,
// so the string has to outlive the build.
text_view view_of(const std::string &text) { return asset_bundle_protocol::view_of(text.c_str()); }
}  // namespace

int gen_msg_check_and_download(cmdbuf *buf, uint32_t seq) {
    return gen_msg_header(buf, seq, MSG_CHECK_AND_DOWNLOAD, "");
}

int gen_msg_register(cmdbuf *buf, uint32_t seq, const std::string &bundle_name,
                     const std::string &content_version, uint32_t type_version,
                     uint32_t opaque_value) {
    // Shares the builder that takes views, so both ways in produce the same bytes for the same
    // texts.
    return build_register(buf, seq, view_of(bundle_name), view_of(content_version), type_version,
                          opaque_value);
}

int gen_msg_unregister(cmdbuf *buf, uint32_t seq, const std::string &bundle_name) {
    return build_unregister(buf, seq, view_of(bundle_name));
}

int gen_msg_new_content(cmdbuf *buf, uint32_t seq, const std::string &bundle_name,
                        const std::string &first_path, const std::string &second_path, bool flag,
                        const std::string &content_version) {
    // handle_new_content reads these fields in exactly this order and refuses leftover bytes, so a
    // field added or moved here must change there too.
    if (gen_msg_head(buf, seq, MSG_NEW_CONTENT, view_of(bundle_name)) != 0) return -1;
    if (cmdbuf_put_text(buf, view_of(first_path)) != 0) return -1;
    if (cmdbuf_put_text(buf, view_of(second_path)) != 0) return -1;
    if (cmdbuf_put_bool(buf, flag) != 0) return -1;
    return cmdbuf_put_text(buf, view_of(content_version));
}

int gen_msg_activation_complete(cmdbuf *buf, uint32_t seq, const std::string &bundle_name,
                                const std::string &content_version,
                                asset_bundle_activation activation) {
    return build_activation_complete(buf, seq, view_of(bundle_name), view_of(content_version),
                                     activation);
}

int gen_msg_unregistered(cmdbuf *buf, uint32_t seq, const std::string &bundle_name) {
    // Nothing may follow the name: handle_unregistered answers -99 when unread bytes remain.
    return gen_msg_head(buf, seq, MSG_UNREGISTERED, view_of(bundle_name));
}

}  // namespace asset_bundle_intern
