/*
 * Parses JSON more strictly than nlohmann-json does by itself, and gives typed access to the
 * fields of the result. parse_strict_json watches the parser's events for repeated keys and deep
 * nesting; only_fields then refuses unknown names, while the get_ functions refuse missing fields
 * and wrong types.
 */
#include "strict_json.h"

#include <set>
#include <vector>

namespace ab_repository {

namespace {

constexpr int max_depth = 16;

bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

}  // namespace

bool parse_strict_json(const std::string &text, json *out, std::string *why) {
    // nlohmann-json skips one; the text would then read the same with and
    // without it.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) return fail(why, "a byte-order mark");
    // One set per object still open, the innermost last: {"a":{"a":1}} passes, {"a":1,"a":2} does
    // not.
    std::vector<std::set<std::string>> keys_seen;
    std::string fault;
    auto callback = [&](int depth, json::parse_event_t event, json &parsed) {
        // Returning false discards a value but does not stop the parser, so later events are
        // skipped to keep the first fault.
        if (!fault.empty()) return false;
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // The outermost value starts at depth 0, so 16 levels (depths 0 to 15) pass and
                // the 17th is refused.
                if (depth >= max_depth) fault = "nested deeper than " + std::to_string(max_depth);
                if (event == json::parse_event_t::object_start) keys_seen.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!keys_seen.empty()) keys_seen.pop_back();
                break;
            case json::parse_event_t::key:
                if (!keys_seen.empty() &&
                    !keys_seen.back().insert(parsed.get<std::string>()).second)
                    fault = "duplicate key \"" + parsed.get<std::string>() + "\"";
                break;
            default: break;
        }
        return fault.empty();
    };
    json value;
    // With exceptions off, a syntax error comes back as a discarded value; the catch is for
    // anything else that throws.
    try {
        value = json::parse(text, callback, /*allow_exceptions=*/false);
    } catch (const std::exception &e) {
        return fail(why, std::string("not JSON: ") + e.what());
    }
    // Tested before is_discarded, since a fault also discards values and its reason would be lost
    // behind "not JSON".
    if (!fault.empty()) return fail(why, fault);
    if (value.is_discarded()) return fail(why, "not JSON");
    if (!value.is_object()) return fail(why, "not a JSON object");
    *out = std::move(value);
    return true;
}

// `object` must already be known to be an object. Missing fields are not noticed here but by the
// get_ functions.
bool only_fields(const json &object, std::initializer_list<const char *> allowed,
                 std::string *why) {
    for (const auto &item : object.items()) {
        bool known = false;
        for (const char *name : allowed) known = known || item.key() == name;
        if (!known) return fail(why, "unknown field \"" + item.key() + "\"");
    }
    return true;
}

static const json *field(const json &object, const char *name, std::string *why) {
    auto it = object.find(name);
    if (it == object.end()) {
        fail(why, std::string("no field \"") + name + "\"");
        return nullptr;
    }
    return &*it;
}

bool get_unsigned(const json &object, const char *name, uint64_t max, uint64_t *out,
                  std::string *why) {
    const json *value = field(object, name, why);
    if (value == nullptr) return false;
    // The parser stores -1 as signed, and 1.0 or a number above UINT64_MAX as floating point, so
    // the type test refuses all three before get could convert them.
    if (!value->is_number_unsigned() || value->get<uint64_t>() > max)
        return fail(why, std::string("\"") + name + "\" is not a whole number from 0 to " +
                             std::to_string(max));
    *out = value->get<uint64_t>();
    return true;
}

bool get_text(const json &object, const char *name, std::string *out, std::string *why) {
    const json *value = field(object, name, why);
    if (value == nullptr) return false;
    if (!value->is_string()) return fail(why, std::string("\"") + name + "\" is not a text");
    *out = value->get<std::string>();
    return true;
}

// *out points into `object` and is not a copy, so it is valid only while that document lives
// unchanged; the same goes for get_object.
bool get_array(const json &object, const char *name, const json **out, std::string *why) {
    const json *value = field(object, name, why);
    if (value == nullptr) return false;
    if (!value->is_array()) return fail(why, std::string("\"") + name + "\" is not an array");
    *out = value;
    return true;
}

bool get_object(const json &object, const char *name, const json **out, std::string *why) {
    const json *value = field(object, name, why);
    if (value == nullptr) return false;
    if (!value->is_object()) return fail(why, std::string("\"") + name + "\" is not an object");
    *out = value;
    return true;
}

}  // namespace ab_repository
