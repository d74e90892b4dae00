/*
 * Builds the texts the tool prints and writes them out. Outside text goes through one UTF-8 check,
 * utf8_sequence_length, on which both the JSON escaping and the terminal test rest, so both agree
 * on what is valid. JSON objects grow field by field in json_object::body, and json_text adds the
 * braces at the end. The two event formatters choose between this form and key=value words, and
 * return a line without its newline for print_line.
 */
#include "output.h"

#include <cstdio>

namespace tool {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0.
size_t utf8_sequence_length(const std::string &text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    size_t n;
    uint32_t min;
    uint32_t cp;
    // The lead byte gives the length, the smallest code point allowed for it and the first payload
    // bits. 0xc0 and 0xc1 are left out because they could only start overlong forms, and bytes
    // above 0xf4 because they would pass U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2, min = 0x80, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, min = 0x800, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the reads below in
    // bounds.
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates: e0 80 80 decodes to 0,
    // below 0x800, and ed a0 80 to 0xd800.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

void append_escaped(std::string &out, const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t n = utf8_sequence_length(text, i);
            if (n == 0) {
                out += "\\ufffd";
                // Moves on by one byte only, so a valid character right after a bad byte is kept.
                ++i;
            } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
                char hex[8];  // a C1 control character, U+0080 to U+009F
                std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
                out += hex;
                i += n;
            } else {
                out.append(text, i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
}

void add_key(json_object &obj, const char *key) {
    // An empty body means this is the first field, so no comma goes before it. Repeated keys are
    // not detected.
    if (!obj.body.empty()) obj.body += ',';
    obj.body += json_quote(key);
    obj.body += ':';
}

}  // namespace

std::string json_quote(const std::string &text) {
    std::string out = "\"";
    append_escaped(out, text);
    out += '"';
    return out;
}

void json_add_string(json_object &obj, const char *key, const std::string &value) {
    add_key(obj, key);
    obj.body += json_quote(value);
}

void json_add_number(json_object &obj, const char *key, uint64_t value) {
    add_key(obj, key);
    obj.body += std::to_string(value);
}

void json_add_bool(json_object &obj, const char *key, bool value) {
    add_key(obj, key);
    obj.body += value ? "true" : "false";
}

void json_add_null(json_object &obj, const char *key) {
    add_key(obj, key);
    obj.body += "null";
}

std::string json_text(const json_object &obj) { return "{" + obj.body + "}"; }

bool is_terminal_safe(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n = utf8_sequence_length(text, i);
        // The length test comes first: only a valid sequence guarantees that text[i + 1] exists.
        if (n == 0 || (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)) return false;
        i += n;
    }
    return true;
}

std::string shown_as_answer(const std::string &text) {
    return is_terminal_safe(text) ? text : json_quote(text);
}

std::string shown_in_message(const std::string &text) {
    return is_terminal_safe(text) ? "'" + text + "'" : json_quote(text);
}

std::string text_value(const std::string &text) {
    bool plain = !text.empty();
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Space, '=' and quotes would blur where a word or its key ends, so such values are
        // quoted: a b becomes "a b". Any byte from 0x7f up also leads to quoting, even in valid
        // UTF-8.
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '=') plain = false;
    }
    return plain ? text : json_quote(text);
}

std::string format_seconds(uint32_t milliseconds) {
    std::string text = std::to_string(milliseconds / 1000);
    // Three padded digits keep the place value: 1050 gives "1" and ".050", trimmed to "1.05". As
    // part is not 0, trimming stops at a digit before it reaches the point.
    if (uint32_t part = milliseconds % 1000) {
        char digits[8];
        std::snprintf(digits, sizeof digits, ".%03u", unsigned(part));
        std::string fraction = digits;
        while (fraction.back() == '0') fraction.pop_back();
        text += fraction;
    }
    return text;
}

bool print_line(const std::string &line) {
    bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    // The call stands before "&& ok" so that the newline and the flush are still tried after an
    // earlier failure, while ok stays false.
    ok = std::fputc('\n', stdout) != EOF && ok;
    ok = std::fflush(stdout) == 0 && ok;
    return ok;
}

void print_error(const std::string &message) {
    std::fprintf(stderr, "asset-bundle: %s\n", message.c_str());
}

std::string format_new_content(const new_content_event &event, bool deferred,
                               uint32_t activation, bool json) {
    if (json) {
        json_object obj;
        json_add_string(obj, "event", "new_content");
        json_add_string(obj, "bundle", event.bundle);
        json_add_string(obj, "first_path", event.first_path);
        json_add_string(obj, "second_path", event.second_path);
        json_add_bool(obj, "flag", event.flag);
        json_add_string(obj, "content_version", event.content_version);
        // The type of "answer" depends on the case: the string "deferred", or the activation as a
        // number. When deferred, activation is ignored.
        if (deferred)
            json_add_string(obj, "answer", "deferred");
        else
            json_add_number(obj, "answer", activation);
        return json_text(obj);
    }
    return "new-content bundle=" + text_value(event.bundle) +
           " first_path=" + text_value(event.first_path) +
           " second_path=" + text_value(event.second_path) +
           " flag=" + (event.flag ? "true" : "false") +
           " content_version=" + text_value(event.content_version) +
           " answer=" + (deferred ? std::string("deferred") : std::to_string(activation));
}

std::string format_activation_complete(const std::string &bundle,
                                       const std::string &content_version, uint32_t activation,
                                       bool json) {
    // The JSON form names the event with an underscore, the text form with a hyphen; readers of
    // either depend on these spellings.
    if (json) {
        json_object obj;
        json_add_string(obj, "event", "activation_complete");
        json_add_string(obj, "bundle", bundle);
        json_add_string(obj, "content_version", content_version);
        json_add_number(obj, "activation", activation);
        return json_text(obj);
    }
    return "activation-complete bundle=" + text_value(bundle) +
           " content_version=" + text_value(content_version) +
           " activation=" + std::to_string(activation);
}

}  // namespace tool
