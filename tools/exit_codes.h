// Exit codes of asset-bundle, shared by every command and listed in --help
// and docs/asset-bundle-tool.md.
#ifndef ASSET_BUNDLE_TOOL_EXIT_CODES_H
#define ASSET_BUNDLE_TOOL_EXIT_CODES_H

namespace tool {

enum exit_code : int {
    EXIT_OK = 0,             // found / delivered / watch ended cleanly
    EXIT_NONE = 1,           // query: no active content of that type version
    EXIT_BAD_ARGUMENTS = 2,  // usage error: unknown command or option, bad value
    EXIT_NO_MEMORY = 3,      // the library or the tool ran out of memory
    EXIT_TIMEOUT = 4,        // check: the request was not delivered in time
    EXIT_SYSTEM = 5,         // the event loop, a signal set-up or stdout failed
    EXIT_NO_SERVER = 6,      // status: no server answers, or it closed the connection
    EXIT_DENIED = 7,         // the socket file keeps the user out (check, watch, status),
                             // or the server denies the named bundle (status)
};

}  // namespace tool

#endif
