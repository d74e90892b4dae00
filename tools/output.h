// Output formatting: the text form (key=value words) and the JSON form (one
// object per line) of query answers and watch events, and line printing that
// flushes at once, since scripts read stdout as it comes.
#ifndef ASSET_BUNDLE_TOOL_OUTPUT_H
#define ASSET_BUNDLE_TOOL_OUTPUT_H

#include <cstdint>
#include <string>

namespace tool {

// A JSON string literal, quotes included. '"', '\\' and control characters
// (C1 ones too) are escaped; valid UTF-8 passes unchanged and every byte that is not part
// of a valid UTF-8 sequence becomes U+FFFD, so the line is always valid JSON.
std::string json_quote(const std::string &text);

// One JSON object being built, fields in the order added.
struct json_object {
    std::string body;
};
void json_add_string(json_object &obj, const char *key, const std::string &value);
void json_add_number(json_object &obj, const char *key, uint64_t value);
void json_add_bool(json_object &obj, const char *key, bool value);
void json_add_null(json_object &obj, const char *key);
std::string json_text(const json_object &obj);  // "{...}"

// Texts from outside (names, versions, paths, arguments) as the human output
// shows them: as they are when they hold no control character (C0, DEL or
// C1) and are valid UTF-8, so that a terminal cannot be driven by them;
// otherwise as a JSON string literal. shown_in_message adds '...' around a
// text shown as it is, for error messages.
bool is_terminal_safe(const std::string &text);
std::string shown_as_answer(const std::string &text);
std::string shown_in_message(const std::string &text);

// A value in the text form: as it is when it is a non-empty word of
// printable ASCII without '"', '\\' or '='; otherwise a quoted literal
// escaped like JSON (so "" shows the empty text).
std::string text_value(const std::string &text);

// A count of milliseconds as seconds: "30", "0.25".
std::string format_seconds(uint32_t milliseconds);

// Writes line and "\n" to stdout and flushes. False when stdout failed
// (for instance a reader that went away).
bool print_line(const std::string &line);

// Writes "asset-bundle: " message "\n" to stderr.
void print_error(const std::string &message);

// What the watch prints for one new-content message.
struct new_content_event {
    std::string bundle;
    std::string first_path;
    std::string second_path;
    bool flag;
    std::string content_version;
};

// `activation` is what the watch answered; with `deferred` it answered
// ASSET_BUNDLE_DEFERRED and reports later.
std::string format_new_content(const new_content_event &event, bool deferred,
                               uint32_t activation, bool json);
// The deferred report made later with asset_bundle_activation_complete.
std::string format_activation_complete(const std::string &bundle,
                                       const std::string &content_version, uint32_t activation,
                                       bool json);

}  // namespace tool

#endif
