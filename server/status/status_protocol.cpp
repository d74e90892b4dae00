/*
 * Translates between JSON packets and the structs that the rest of the endpoint works with. A
 * request passes the size bound, then the strict parser, then a check of each member; the first
 * failure ends it with a reason worded for the client. Replies are built as ordered objects, so
 * members go out in the order written here, and all text is serialized by one helper. Equality of
 * views is decided here too, and the view index relies on it to tell a change from a repeat.
 */
#include "status/status_protocol.h"

#include <nlohmann/json.hpp>

#include <tuple>

#include "base/names.h"
#include "strict_json.h"

namespace ab_server {

namespace {

using json = nlohmann::ordered_json;

// With the library's default handler, dump throws on bytes that are not UTF-8; replacing them
// costs a character and not the whole reply. An indent of -1 keeps the object on one line.
std::string text_of(const json &object) {
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

json text_or_null(const std::string &text) { return text.empty() ? json(nullptr) : json(text); }

}  // namespace

const char status_endpoint_name[] = "asset_bundle_status.sock";

// Use *out only after true: it is filled member by member, so a request with a good "bundle" and a
// bad "follow" fails with the name already set. An empty object is valid and keeps the defaults, a
// snapshot of every bundle.
bool parse_status_request(const uint8_t *data, size_t size, status_request *out,
                          std::string *why) {
    *out = status_request{};
    // The comma expression sets *why and then yields false; the other refusals below use the same
    // form.
    if (size > status_request_max_bytes)
        return *why = "a request holds at most " + std::to_string(status_request_max_bytes) +
                      " bytes",
               false;
    // Strict: a request that could mean two things (a key twice, a
    // byte-order mark) is refused.
    nlohmann::json request;
    if (!ab_repository::parse_strict_json(
            std::string(reinterpret_cast<const char *>(data), size), &request, why))
        return false;
    for (const auto &[key, value] : request.items()) {
        if (key == "bundle") {
            if (!value.is_string()) return *why = "\"bundle\" is not a string", false;
            std::string reason;
            if (!is_valid_bundle_name(value.get<std::string>(), &reason))
                return *why = "\"bundle\" is no bundle name: " + reason, false;
            out->named = true;
            out->bundle = value.get<std::string>();
        } else if (key == "follow") {
            if (!value.is_boolean()) return *why = "\"follow\" is not true or false", false;
            out->follow = value.get<bool>();
        } else {
            // The client's own key goes through text_of, so it comes back quoted and escaped.
            return *why = "unknown member " + text_of(json(key)), false;
        }
    }
    return true;
}

// "bundle" is left out when none is named, because an empty string would be checked as a name and
// not read as "every bundle".
std::string status_request_text(const status_request &request) {
    json text = json::object();
    if (request.named) text["bundle"] = request.bundle;
    text["follow"] = request.follow;
    return text_of(text);
}

const char *bundle_state_name(bundle_state state) {
    switch (state) {
        case bundle_state::idle: return "idle";
        case bundle_state::checking: return "checking";
        case bundle_state::downloading: return "downloading";
        case bundle_state::verifying: return "verifying";
        case bundle_state::staged: return "staged";
        case bundle_state::awaiting_answers: return "awaiting_answers";
        case bundle_state::active: return "active";
    }
    return "idle";
}

// A field added to bundle_view must be added to this list as well, or a change in it alone counts
// as no change and followers are not sent it.
bool operator==(const bundle_view &a, const bundle_view &b) {
    auto fields = [](const bundle_view &v) {
        return std::tie(v.name, v.state, v.version, v.bytes_done, v.bytes_total, v.objects_done,
                        v.objects_total, v.speed, v.active_version, v.staged_version,
                        v.last_error, v.last_error_time, v.registrations, v.answers_awaited);
    };
    return fields(a) == fields(b);
}

// Absent texts become null. The error's time follows the error's text, so without an error a
// client gets null and not 0, which would read as 1970.
std::string status_bundle_reply(const bundle_view &view) {
    json reply = {{"type", "bundle"},
                  {"bundle", view.name},
                  {"state", bundle_state_name(view.state)},
                  {"version", text_or_null(view.version)},
                  {"bytes_done", view.bytes_done},
                  {"bytes_total", view.bytes_total},
                  {"objects_done", view.objects_done},
                  {"objects_total", view.objects_total},
                  {"speed", view.speed},
                  {"active_version", text_or_null(view.active_version)},
                  {"staged_version", text_or_null(view.staged_version)},
                  {"last_error", text_or_null(view.last_error)},
                  {"last_error_time", view.last_error.empty() ? json(nullptr)
                                                              : json(view.last_error_time)},
                  {"registrations", view.registrations},
                  {"answers_awaited", view.answers_awaited}};
    return text_of(reply);
}

std::string status_removed_reply(const std::string &name) {
    return text_of(json{{"type", "removed"}, {"bundle", name}});
}

std::string status_end_reply() { return text_of(json{{"type", "end"}}); }

std::string status_reset_reply() { return text_of(json{{"type", "reset"}}); }

std::string status_error_reply(const char *code, const std::string &message) {
    return text_of(json{{"type", "error"}, {"error", code}, {"message", message}});
}

}  // namespace ab_server
