// The settings file is read like any other input: whatever its path names,
// the server takes only a bounded regular file that nobody but root or the
// server's user can have changed, and never blocks on it.
#ifndef ASSET_BUNDLE_SERVER_SETTINGS_FILE_H
#define ASSET_BUNDLE_SERVER_SETTINGS_FILE_H

#include <cstddef>
#include <string>

namespace ab_server {

// A settings file larger than this is refused unread.
constexpr size_t settings_file_max_bytes = 1024 * 1024;

enum class settings_file_status { read, missing, refused };

// Reads the settings file at `path` into *text. Links are followed (an
// image often links a file of /etc elsewhere); what they lead to must be a
// regular file of at most settings_file_max_bytes, and it and the
// directory holding it must belong to root or the server's user and be
// writable by no group or other user. Nothing but such a file is opened:
// a FIFO or a device is refused without being opened. The null device
// reads as an empty file (`--config /dev/null`: no settings). `refused`
// comes with *why.
settings_file_status read_settings_file_text(const std::string &path, std::string *text,
                                             std::string *why);

}  // namespace ab_server

#endif
