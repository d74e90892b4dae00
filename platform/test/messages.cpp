// The C interface of the test platform for messages (test_platform_c.h):
// what the library sent, decoded with the protocol's own readers, and the
// server's messages built with its builders and delivered.
#include <cstring>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_bundle/test_platform.h"
#include "asset_bundle/test_platform_c.h"
#include "message_protocol.h"

namespace {

namespace protocol = asset_bundle_protocol;

// The fields after the head, in the order of the message catalogue.
int decode_fields(cmdbuf *buf, ab_test_message *m) {
    // m->type must already be set from the head. Each reader moves buf on, so the calls must keep
    // the order of the fields, and && stops at the first one that fails.
    switch (m->type) {
    case AB_TEST_MSG_CHECK_AND_DOWNLOAD:
    // Nothing follows the head in these; bytes that do are caught by the read_pos check in
    // ab_test_decode.
    case AB_TEST_MSG_UNREGISTER:
    case AB_TEST_MSG_UNREGISTERED:
        return 0;
    case AB_TEST_MSG_REGISTER:
        return protocol::cmdbuf_get_string(buf, m->content_version, sizeof m->content_version) ==
                           0 &&
                       protocol::cmdbuf_get_uint32(buf, &m->type_version) == 0 &&
                       protocol::cmdbuf_get_uint32(buf, &m->opaque_value) == 0
                   ? 0
                   : -1;
    case AB_TEST_MSG_NEW_CONTENT:
        return protocol::cmdbuf_get_string(buf, m->first_path, sizeof m->first_path) == 0 &&
                       protocol::cmdbuf_get_string(buf, m->second_path, sizeof m->second_path) ==
                           0 &&
                       protocol::cmdbuf_get_bool(buf, &m->flag) == 0 &&
                       protocol::cmdbuf_get_string(buf, m->content_version,
                                                   sizeof m->content_version) == 0
                   ? 0
                   : -1;
    case AB_TEST_MSG_ACTIVATION_COMPLETE:
        return protocol::cmdbuf_get_string(buf, m->content_version, sizeof m->content_version) ==
                           0 &&
                       protocol::cmdbuf_get_enum(buf, &m->activation) == 0
                   ? 0
                   : -1;
    }
    // A type without a case above makes the whole decode fail.
    return -1;
}

// Takes the builder's result so that a message that could not be built, for instance from an
// overlong name, is reported as AB_TEST_NOT_DELIVERED and never reaches the library.
int64_t deliver_built(int built, const cmdbuf &buf) {
    if (built != 0) return AB_TEST_NOT_DELIVERED;
    return test_platform::deliver(buf.payload, buf.length);
}

// Lets a C caller pass null for a text it does not care about; the builders then get an empty
// string.
const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

}  // namespace

extern "C" {

// Gives 0 and the decoded message, or -1 and a zeroed one. The fields that the message's type does
// not carry stay zero, so a test can compare them without checking the type first.
int ab_test_decode(const void *data, size_t size, ab_test_message *message) {
    std::memset(message, 0, sizeof *message);
    cmdbuf buf;
    if (data == nullptr || protocol::cmdbuf_load(&buf, data, size) != 0) return -1;
    // The order matters: the head yields the type that decode_fields switches on, and the bundle
    // name comes before the fields of each type. The last test demands that every byte was
    // consumed, so a message with a valid start and extra bytes at its end fails too.
    if (protocol::cmdbuf_get_head(&buf, &message->type, &message->seq) != 0 ||
        protocol::cmdbuf_get_string(&buf, message->bundle_name, sizeof message->bundle_name) !=
            0 ||
        decode_fields(&buf, message) != 0 || buf.read_pos != buf.length) {
        // Clears what was read before the failure, so no half-filled message is left behind.
        std::memset(message, 0, sizeof *message);
        return -1;
    }
    return 0;
}

size_t ab_test_sent_count(void) { return test_platform::sent_messages().size(); }

int ab_test_sent(size_t index, ab_test_message *message) {
    // Held in a local so that the bytes stay valid while they are decoded.
    std::vector<std::vector<uint8_t>> sent = test_platform::sent_messages();
    if (index >= sent.size()) {
        std::memset(message, 0, sizeof *message);
        // Apart from the -1 of a message that does not decode: here there is no message at this
        // index.
        return -2;
    }
    return ab_test_decode(sent[index].data(), sent[index].size(), message);
}

void ab_test_clear(void) { test_platform::clear_calls(); }

int64_t ab_test_deliver_new_content(uint32_t seq, const char *bundle_name,
                                    const char *first_path, const char *second_path, bool flag,
                                    const char *content_version) {
    cmdbuf buf;
    int built = asset_bundle_intern::gen_msg_new_content(
        &buf, seq, or_empty(bundle_name), or_empty(first_path), or_empty(second_path), flag,
        or_empty(content_version));
    return deliver_built(built, buf);
}

int64_t ab_test_deliver_unregistered(uint32_t seq, const char *bundle_name) {
    cmdbuf buf;
    // buf goes by reference, so deliver_built reads it only after the builder has filled it, in
    // whatever order the arguments are evaluated.
    return deliver_built(asset_bundle_intern::gen_msg_unregistered(&buf, seq, or_empty(bundle_name)),
                         buf);
}

void ab_test_set_send_result(int result) { test_platform::set_send_result(result); }
int ab_test_fire_timer(int value) { return test_platform::fire_timer(value) ? 1 : 0; }
size_t ab_test_live_allocations(void) { return test_platform::live_allocations().size(); }
size_t ab_test_allocator_errors(void) { return test_platform::allocator_errors().size(); }

}  // extern "C"
