// The status endpoint's own protocol (docs/status-protocol.md): one JSON
// object per packet each way. A request names a bundle or none and says
// whether to follow; the replies are one object per bundle, an end marker
// after a snapshot, and, while following, one object per change. Parsing and
// writing only: no state, no system call.
#ifndef ASSET_BUNDLE_SERVER_STATUS_PROTOCOL_H
#define ASSET_BUNDLE_SERVER_STATUS_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ab_server {

// The socket file's name in the runtime directory.
extern const char status_endpoint_name[];

// The most one request may hold; a longer packet is refused unread.
constexpr size_t status_request_max_bytes = 1024;

struct status_request {
    bool named = false;  // false: every bundle the client may see
    std::string bundle;
    bool follow = false;
};

// Reads one request: a JSON object with at most "bundle" (a string the
// server accepts as a bundle name) and "follow" (true or false). False with
// *why (for the client) for anything else: no JSON, not an object, another
// member, a wrong type, an invalid name, more than the bound.
bool parse_status_request(const uint8_t *data, size_t size, status_request *out,
                          std::string *why);

// The request as a client sends it.
std::string status_request_text(const status_request &request);

enum class bundle_state { idle, checking, downloading, verifying, staged, awaiting_answers, active };
const char *bundle_state_name(bundle_state state);

// What a client is shown of one bundle.
struct bundle_view {
    std::string name;
    bundle_state state = bundle_state::idle;
    std::string version;  // the version the current or last work was on; "" none
    uint64_t bytes_done = 0, bytes_total = 0;
    uint64_t objects_done = 0, objects_total = 0;
    uint64_t speed = 0;  // bytes per second
    std::string active_version, staged_version;  // "" none
    std::string last_error;       // "" none
    int64_t last_error_time = 0;  // seconds since the epoch
    uint64_t registrations = 0;
    uint64_t answers_awaited = 0;
};
bool operator==(const bundle_view &a, const bundle_view &b);
inline bool operator!=(const bundle_view &a, const bundle_view &b) { return !(a == b); }

// The reply packets. Every text is valid JSON (bytes that are not UTF-8
// become U+FFFD).
std::string status_bundle_reply(const bundle_view &view);
std::string status_removed_reply(const std::string &name);
std::string status_end_reply();
// Sent to a follower before a fresh snapshot: forget what you were told.
std::string status_reset_reply();
// `code`: "bad_request" or "denied".
std::string status_error_reply(const char *code, const std::string &message);

}  // namespace ab_server

#endif
