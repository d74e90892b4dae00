// SIGINT and SIGTERM, which end the commands that run until stopped, read
// from a signalfd in the command's own wait instead of killing the tool.
#ifndef ASSET_BUNDLE_TOOL_STOP_SIGNALS_H
#define ASSET_BUNDLE_TOOL_STOP_SIGNALS_H

namespace tool {

// Blocks SIGINT and SIGTERM and returns a non-blocking signalfd for them,
// or a negative errno value.
int open_stop_signal_fd();

}  // namespace tool

#endif
