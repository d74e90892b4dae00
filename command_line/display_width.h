// How much of a terminal line a text takes, and texts made to fit a width:
// the help texts and the tool's table. Texts are UTF-8 as they are shown
// (without control characters); a character takes the columns wcwidth()
// gives it in the C.UTF-8 locale (two for wide East Asian ones, none for
// combining marks), whatever the user's locale. A byte that does not start
// a valid character counts as one column.
#ifndef ASSET_BUNDLE_DISPLAY_WIDTH_H
#define ASSET_BUNDLE_DISPLAY_WIDTH_H

#include <cstddef>
#include <string>

namespace command_line {

size_t display_width(const std::string &text);

// The longest beginning of `text` that takes at most `columns` columns,
// never ending inside a character; `text` itself when it fits.
std::string cut_to_width(const std::string &text, size_t columns);

// `text` in lines of at most `columns` columns, broken at spaces where it
// can be and inside a long word where it must (never inside a character);
// the lines after the first begin with `indent` spaces. Joined with "\n",
// without a final one. columns 0: `text` as it is.
std::string fold_to_width(const std::string &text, size_t columns, size_t indent);

}  // namespace command_line

#endif
