#include "display_width.h"

#include <locale.h>
#include <wchar.h>

#include <vector>

namespace command_line {

namespace {

// The locale that measures: C.UTF-8, which glibc has built in. Null when it
// cannot be had; every character then counts as one column.
locale_t measuring_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return locale;
}

struct character {
    size_t bytes;
    size_t columns;
};

// The characters of `text`, in order.
std::vector<character> characters_of(const std::string &text) {
    std::vector<character> out;
    locale_t measuring = measuring_locale();
    locale_t previous = measuring ? uselocale(measuring) : locale_t(0);
    mbstate_t state{};
    for (size_t i = 0; i < text.size();) {
        wchar_t wide = 0;
        size_t n = measuring ? mbrtowc(&wide, text.data() + i, text.size() - i, &state)
                             : size_t(-1);
        if (n == size_t(-1) || n == size_t(-2) || n == 0) {
            // Without the locale, a byte that continues a character adds no
            // column to it.
            bool continues = !measuring && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80;
            if (continues && !out.empty()) ++out.back().bytes;
            else out.push_back({1, 1});
            state = mbstate_t{};
            ++i;
            continue;
        }
        int columns = wcwidth(wide);
        out.push_back({n, columns < 0 ? 1 : size_t(columns)});
        i += n;
    }
    if (measuring) uselocale(previous);
    return out;
}

}  // namespace

size_t display_width(const std::string &text) {
    size_t width = 0;
    for (const character &c : characters_of(text)) width += c.columns;
    return width;
}

std::string cut_to_width(const std::string &text, size_t columns) {
    size_t width = 0, bytes = 0;
    for (const character &c : characters_of(text)) {
        if (width + c.columns > columns) return text.substr(0, bytes);
        width += c.columns;
        bytes += c.bytes;
    }
    return text;
}

std::string fold_to_width(const std::string &text, size_t columns, size_t indent) {
    if (columns == 0) return text;
    if (indent >= columns) indent = 0;
    std::string out;
    std::string line;     // the line being filled
    size_t width = 0;     // its columns
    size_t break_at = 0;  // bytes of `line` before its last space, 0: none
    size_t start = 0;     // bytes of `line` before its text (the indent)
    size_t at = 0;        // in `text`
    for (const character &c : characters_of(text)) {
        std::string bytes = text.substr(at, c.bytes);
        at += c.bytes;
        bool breaks = false;
        while (width + c.columns > columns && line.size() > start) {
            std::string rest;
            if (bytes != " " && break_at > start) {  // carry the word begun to the next line
                rest = line.substr(break_at + 1);
                line.resize(break_at);
            }
            out += line + "\n";
            line = std::string(indent, ' ') + rest;
            start = indent;
            width = display_width(line);
            break_at = 0;
            breaks = true;
        }
        if (breaks && bytes == " ") continue;  // a space where the line breaks is dropped
        if (bytes == " ") break_at = line.size();
        line += bytes;
        width += c.columns;
    }
    return out + line;
}

}  // namespace command_line
