// The packets of the tool tests' stand-in server (a test_support
// seqpacket_peer listening at RUNTIME_DIR/asset_bundle_api_server): what it
// sends, and what the tool and the examples are expected to send it.
#ifndef ASSET_BUNDLE_TESTS_TOOL_PACKETS_H
#define ASSET_BUNDLE_TESTS_TOOL_PACKETS_H

#include <cstdint>
#include <string>
#include <vector>

namespace tool_test {

using packet = std::vector<uint8_t>;

// Messages of the server, made with the library's exported builders.
packet new_content_packet(const std::string &bundle, const std::string &first_path,
                          const std::string &second_path, bool flag,
                          const std::string &content_version);
packet unregistered_packet(const std::string &bundle);
// What the tool is expected to send.
packet check_and_download_packet(uint32_t seq);
packet register_packet(uint32_t seq, const std::string &bundle, const std::string &content_version,
                       uint32_t type_version, uint32_t opaque);
packet activation_complete_packet(uint32_t seq, const std::string &bundle,
                                  const std::string &content_version, uint32_t activation);
packet unregister_packet(uint32_t seq, const std::string &bundle);

// "00 00 00 00 01 ..." for failure messages.
std::string hex(const packet &bytes);

}  // namespace tool_test

#endif
