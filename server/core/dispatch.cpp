#include "core/dispatch.h"

#include <string.h>

#include <string>

#include "asset_bundle/asset_bundle_intern.h"
#include "base/log.h"
#include "base/names.h"
#include "base/policy.h"
#include "core/activation.h"
#include "core/check.h"
#include "core/processes.h"
#include "core/replies.h"
#include "core/server_core.h"
#include "message_protocol.h"

namespace ab_server {

namespace proto = asset_bundle_protocol;

namespace {

// A message holds at most 1024 bytes, so a text read into this is never cut.
constexpr size_t text_capacity = CMDBUF_CAPACITY + 1;

// Who sent the packet. The connection itself may be closed by a send.
struct sender {
    uint64_t conn_id;
    process_key proc;
    peer_credentials creds;
};

// A string field whose count is exactly its text and one NUL: a text
// without its NUL, or with a NUL inside, is malformed (the shared reader
// takes both, cut at the first NUL).
bool read_text(cmdbuf &buf, std::string *text) {
    char chars[text_capacity];
    uint32_t field_start = buf.read_pos;
    if (proto::cmdbuf_get_string(&buf, chars, sizeof chars) != 0) return false;
    size_t count = buf.read_pos - field_start - 3;  // after the tag and the 2-byte count
    if (strlen(chars) + 1 != count) return false;
    *text = chars;
    return true;
}

// False, logged, when the policy denies the request; it is then dropped
// without a reply.
bool allowed(const server_core &core, const sender &from, policy_action action,
             const std::string &name) {
    if (policy_allows(core.settings.policy, from.creds, action, name)) return true;
    log_denied(from.creds, pid_of(from.proc), action, name);
    return false;
}

bool at_end(const cmdbuf &buf) { return buf.read_pos == buf.length; }

// Messages other than a check name a bundle, which must be a valid name.
bool names_a_bundle(uint32_t type) {
    return type == proto::MSG_REGISTER || type == proto::MSG_UNREGISTER ||
           type == proto::MSG_ACTIVATION_COMPLETE;
}

// Each returns false when the rest of the message is malformed.

bool on_check(server_core &core, const sender &from, cmdbuf &buf) {
    if (!at_end(buf)) return false;
    if (!allowed(core, from, policy_action::check, std::string())) return true;
    check_and_download(core);
    return true;
}

bool on_register(server_core &core, const sender &from, const std::string &name, cmdbuf &buf) {
    registration reg;
    if (!read_text(buf, &reg.content_version) ||
        proto::cmdbuf_get_uint32(&buf, &reg.type_version) != 0 ||
        proto::cmdbuf_get_uint32(&buf, &reg.opaque_value) != 0 || !at_end(buf))
        return false;
    if (!allowed(core, from, policy_action::register_bundle, name)) {
        // One restored from before a restart under a wider policy goes too.
        if (store_remove(core.store, from.proc, name)) {
            forget_notifications(core, from.proc, &name);
            journal_schedule(core.journal);
        }
        return true;
    }
    reg.proc = from.proc;
    reg.uid = from.creds.uid;
    reg.bundle_name = name;
    if (store_find(core.store, from.proc, name) == nullptr &&
        store_count_process(core.store, from.proc, core.settings.max_registrations_per_process) >=
            core.settings.max_registrations_per_process) {
        log_msg(LOG_WARNING, "pid %d holds %u registrations already; bundle %s refused",
                pid_of(from.proc), core.settings.max_registrations_per_process,
                log_quote(name).c_str());
        return true;
    }
    log_msg(LOG_INFO, "pid %d registers bundle %s, type version %u, content version %s",
            pid_of(from.proc), log_quote(name).c_str(), reg.type_version,
            reg.content_version.empty() ? "none" : log_quote(reg.content_version).c_str());
    core.offers.registration_changes(reg);
    store_put(core.store, reg);
    journal_schedule(core.journal);
    return true;
}

bool on_unregister(server_core &core, const sender &from, const std::string &name,
                   cmdbuf &buf) {
    if (!at_end(buf)) return false;
    if (store_remove(core.store, from.proc, name))
        log_msg(LOG_INFO, "pid %d unregisters bundle %s", pid_of(from.proc),
                log_quote(name).c_str());
    else
        log_msg(LOG_INFO, "pid %d unregisters bundle %s, which it had not registered",
                pid_of(from.proc), log_quote(name).c_str());
    forget_notifications(core, from.proc, &name);
    journal_schedule(core.journal);
    send_unregistered(core, from.conn_id, name);
    return true;
}

bool on_activation_complete(server_core &core, const sender &from, const std::string &name,
                            cmdbuf &buf) {
    std::string version;
    uint32_t activation = 0;
    if (!read_text(buf, &version) || proto::cmdbuf_get_enum(&buf, &activation) != 0 ||
        !at_end(buf))
        return false;
    if (!allowed(core, from, policy_action::activate, name)) return true;
    activation_complete(core, from.proc, name, version, activation);
    journal_schedule(core.journal);
    return true;
}

}  // namespace

void handle_packet(server_core &core, connection &conn, const uint8_t *data, size_t size) {
    const sender from{conn.id, conn.proc, peer_credentials{conn.uid, conn.gid, conn.groups}};
    cmdbuf buf{};
    uint32_t type = 0;
    std::string name;
    if (size == 0 || proto::cmdbuf_load(&buf, data, size) != 0 ||
        proto::cmdbuf_get_head(&buf, &type, nullptr) != 0 || !read_text(buf, &name)) {
        log_msg(LOG_WARNING, "pid %d sent a malformed packet of %zu bytes; dropped",
                pid_of(from.proc), size);
        return;
    }
    log_msg(LOG_DEBUG, "pid %d: %s %s (%zu bytes)", pid_of(from.proc), message_name(type),
            log_quote(name).c_str(), size);
    std::string why;
    if (names_a_bundle(type) && !is_valid_bundle_name(name, &why)) {
        log_msg(LOG_WARNING, "pid %d: %s for the bundle name %s refused: %s", pid_of(from.proc),
                message_name(type), log_quote(name).c_str(), why.c_str());
        return;
    }
    bool well_formed = true;
    switch (type) {
        case proto::MSG_CHECK_AND_DOWNLOAD: well_formed = on_check(core, from, buf); break;
        case proto::MSG_REGISTER: well_formed = on_register(core, from, name, buf); break;
        case proto::MSG_UNREGISTER: well_formed = on_unregister(core, from, name, buf); break;
        case proto::MSG_ACTIVATION_COMPLETE:
            well_formed = on_activation_complete(core, from, name, buf);
            break;
        default:
            log_msg(LOG_WARNING,
                    "pid %d sent a message of type %u, which the server does not take; dropped",
                    pid_of(from.proc), type);
            return;
    }
    if (!well_formed)
        log_msg(LOG_WARNING, "pid %d sent a malformed %s message of %zu bytes; dropped",
                pid_of(from.proc), message_name(type), size);
}

}  // namespace ab_server
