// The size of the terminal on stdout, for output that must fit it: the
// status table and its progress bars, which are redrawn in place.
#ifndef ASSET_BUNDLE_TOOL_TERMINAL_SIZE_H
#define ASSET_BUNDLE_TOOL_TERMINAL_SIZE_H

namespace tool {

struct terminal_size {
    unsigned columns = 0;  // 0: not a terminal, no limit
    unsigned rows = 0;     // 0: not known
};

// When stdout is a terminal: its size as the kernel knows it (TIOCGWINSZ);
// where that gives no columns (a serial console), $COLUMNS and $LINES, else
// 80 columns. When stdout is not a terminal: no limit, whatever $COLUMNS
// says, so that a pipe or a file gets every byte.
terminal_size stdout_terminal_size();

}  // namespace tool

#endif
