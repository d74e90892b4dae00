// Test helpers for the Linux platform: a per-test runtime directory and a
// plain SOCK_SEQPACKET peer listening in it, driven by the test itself.
#ifndef ASSET_BUNDLE_TESTS_LINUX_PLATFORM_PEER_H
#define ASSET_BUNDLE_TESTS_LINUX_PLATFORM_PEER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "asset_bundle/linux_platform.h"

namespace linux_platform_test {

constexpr const char *server_endpoint = "asset_bundle_api_server";

// A fresh runtime directory ($ASSET_BUNDLE_RUNTIME_DIR) and a time scale of
// 0.01 for every test; removed again at the end.
class runtime_dir_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir;
};

// The other end of the IPC: listens on an endpoint's socket file, accepts one
// connection at a time, and sends and receives packets on it.
class peer {
  public:
    explicit peer(const std::string &endpoint = server_endpoint);
    ~peer();
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;

    // Binds (replacing an old socket file) and listens.
    void listen(int backlog = 8);
    // Closes the listening socket; the socket file stays unless `unlink_file`.
    void stop_listening(bool unlink_file = false);
    // Whether a connection waits to be accepted, within timeout_ms.
    bool connection_pending(int timeout_ms = 0);
    // Accepts one pending connection (waiting up to timeout_ms).
    bool accept(int timeout_ms = 1000);
    // Accepts one pending connection as the connection of `other` (a peer of
    // the same endpoint that does not listen), keeping this one's.
    bool accept_into(peer &other, int timeout_ms = 1000);
    void close_connection();
    bool connected() const { return conn_ >= 0; }
    // The next packet of the connection, within timeout_ms; false if none.
    bool receive(std::vector<uint8_t> &packet, int timeout_ms = 1000);
    // Sends one packet; the send's result.
    long send(const std::vector<uint8_t> &packet);
    // Closes everything, removes the socket file and listens again (a restart).
    void restart();
    int connection_fd() const { return conn_; }

  private:
    std::string path_;
    int listen_fd_ = -1;
    bool bound_ = false;  // the socket file is this peer's
    int conn_ = -1;
};

// What a receive callback saw.
struct received {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<kelipc_handle> handles;
    std::vector<void *> user_data;
    std::function<void(kelipc_handle)> on_packet;  // runs after recording
};
int64_t record_packet(kelipc_handle handle, void *user_data, const void *data, uint32_t size);

// Dispatches the loop until pred() holds or timeout_ms pass; returns pred().
bool pump_until(const std::function<bool()> &pred, int timeout_ms = 2000);
// Dispatches the loop for about ms milliseconds.
void pump_for(int ms);

std::vector<uint8_t> bytes(size_t size, uint8_t seed = 1);

// Descriptors open in this process now, and how many of them are timerfds.
int open_fd_count();
int open_timerfd_count();

// Whether ab_loop_get_fd() polls readable within timeout_ms.
bool loop_fd_readable(int timeout_ms);

}  // namespace linux_platform_test

#endif
