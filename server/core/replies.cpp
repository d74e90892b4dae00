/*
 * Encodes the server's outgoing messages and hands each to the peer table for one connection. A
 * send takes the next sequence number from the core and encodes into a local buffer, and
 * peers_send is reached only when that succeeds. A message that does not fit still uses up its
 * number, so the numbers sent can have gaps.
 */
#include "core/replies.h"

#include "asset_bundle/asset_bundle_intern.h"
#include "base/log.h"
#include "core/server_core.h"
#include "message_protocol.h"

namespace ab_server {

namespace proto = asset_bundle_protocol;

namespace {

uint32_t take_seq(reply_sequence &replies) {
    uint32_t seq = replies.next++;
    // Unsigned overflow wraps: once 4294967295 is handed out, next becomes 0 and is moved on to 1.
    if (replies.next == 0) replies.next = 1;
    return seq;
}

}  // namespace

const char *message_name(uint32_t type) {
    switch (type) {
        case proto::MSG_CHECK_AND_DOWNLOAD: return "check-and-download";
        case proto::MSG_REGISTER: return "register";
        case proto::MSG_UNREGISTER: return "unregister";
        case proto::MSG_NEW_CONTENT: return "new-content";
        case proto::MSG_ACTIVATION_COMPLETE: return "activation-complete";
        case proto::MSG_UNREGISTERED: return "unregistered";
    }
    return "unknown";
}

void send_unregistered(server_core &core, uint64_t conn_id, const std::string &name) {
    cmdbuf msg{};
    if (asset_bundle_intern::gen_msg_unregistered(&msg, take_seq(core.replies), name) != 0) {
        log_msg(LOG_WARNING, "the confirmation for bundle %s does not fit a message; not sent",
                log_quote(name).c_str());
        return;
    }
    peers_send(core.peers, conn_id, msg);
}

// A result of 0 means the message was encoded and passed to peers_send, not that the application
// received it.
int send_new_content(server_core &core, uint64_t conn_id, const std::string &name,
                     const std::string &first_path, const std::string &second_path, bool flag,
                     const std::string &version) {
    cmdbuf msg{};
    if (asset_bundle_intern::gen_msg_new_content(&msg, take_seq(core.replies), name, first_path,
                                                 second_path, flag, version) != 0) {
        log_msg(LOG_WARNING, "bundle %s: the notification of %s does not fit a message; skipped",
                log_quote(name).c_str(), log_quote(version).c_str());
        return -1;
    }
    peers_send(core.peers, conn_id, msg);
    return 0;
}

}  // namespace ab_server
