// The six message builders; their fields follow the catalogue in
// message_protocol.h.
#include "message_protocol.h"

namespace asset_bundle_intern {

using namespace asset_bundle_protocol;

int gen_msg_check_and_download(cmdbuf *buf, uint32_t seq) {
    return gen_msg_header(buf, seq, MSG_CHECK_AND_DOWNLOAD, "");
}

int gen_msg_register(cmdbuf *buf, uint32_t seq, const std::string &bundle_name,
                     const std::string &content_version, uint32_t type_version,
                     uint32_t opaque_value) {
    if (gen_msg_header(buf, seq, MSG_REGISTER, bundle_name.c_str()) != 0) return -1;
    if (cmdbuf_put_string(buf, content_version.c_str()) != 0) return -1;
    if (cmdbuf_put_uint32(buf, type_version) != 0) return -1;
    return cmdbuf_put_uint32(buf, opaque_value);
}

int gen_msg_unregister(cmdbuf *buf, uint32_t seq, const std::string &bundle_name) {
    return gen_msg_header(buf, seq, MSG_UNREGISTER, bundle_name.c_str());
}

int gen_msg_new_content(cmdbuf *buf, uint32_t seq, const std::string &bundle_name,
                        const std::string &first_path, const std::string &second_path, bool flag,
                        const std::string &content_version) {
    if (gen_msg_header(buf, seq, MSG_NEW_CONTENT, bundle_name.c_str()) != 0) return -1;
    if (cmdbuf_put_string(buf, first_path.c_str()) != 0) return -1;
    if (cmdbuf_put_string(buf, second_path.c_str()) != 0) return -1;
    if (cmdbuf_put_bool(buf, flag) != 0) return -1;
    return cmdbuf_put_string(buf, content_version.c_str());
}

int gen_msg_activation_complete(cmdbuf *buf, uint32_t seq, const std::string &bundle_name,
                                const std::string &content_version,
                                asset_bundle_activation activation) {
    if (gen_msg_header(buf, seq, MSG_ACTIVATION_COMPLETE, bundle_name.c_str()) != 0) return -1;
    if (cmdbuf_put_string(buf, content_version.c_str()) != 0) return -1;
    return cmdbuf_put_enum(buf, activation);
}

int gen_msg_unregistered(cmdbuf *buf, uint32_t seq, const std::string &bundle_name) {
    return gen_msg_header(buf, seq, MSG_UNREGISTERED, bundle_name.c_str());
}

}  // namespace asset_bundle_intern
