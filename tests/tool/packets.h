// A stand-in for the server, as small as the tool tests need: a
// SOCK_SEQPACKET listener at RUNTIME_DIR/asset_bundle_api_server whose test
// accepts the tool's connection, reads its packets and sends packets back.
#ifndef ASSET_BUNDLE_TESTS_TINY_SERVER_H
#define ASSET_BUNDLE_TESTS_TINY_SERVER_H

#include <cstdint>
#include <string>
#include <vector>

namespace tool_test {

using packet = std::vector<uint8_t>;

// The listening socket, or -1 (the test has failed then).
int listen_at(const std::string &runtime_dir);
// An accepted connection within timeout_ms, or -1.
int accept_within(int listen_fd, int timeout_ms);
// One packet within timeout_ms; false on timeout or end of connection.
bool receive_packet(int fd, int timeout_ms, packet *out);
bool send_packet(int fd, const packet &bytes);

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
