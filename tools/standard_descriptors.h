// Descriptors 0, 1 and 2 held open before the tool opens anything, so that
// the server's socket (or any other file) can never become its stdout and
// receive the text meant for the terminal.
#ifndef ASSET_BUNDLE_TOOL_STANDARD_DESCRIPTORS_H
#define ASSET_BUNDLE_TOOL_STANDARD_DESCRIPTORS_H

namespace tool {

// Opens /dev/null on each of 0-2 that is closed: stdin and stderr for
// reading and writing as they are used, stdout for reading only, so that
// writing answers to a stdout that was closed fails (exit 5) instead of
// silently succeeding. False when /dev/null cannot be opened.
bool keep_standard_descriptors_open();

}  // namespace tool

#endif
