// Test helpers for the Linux platform: a per-test runtime directory, a
// SOCK_SEQPACKET peer listening in it, driven by the test itself, and the
// loop's dispatch until a condition holds.
#ifndef ASSET_BUNDLE_TESTS_LINUX_PLATFORM_PEER_H
#define ASSET_BUNDLE_TESTS_LINUX_PLATFORM_PEER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "asset_bundle/linux_platform.h"
#include "seqpacket_peer.h"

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

// The other end of the IPC: a stand-in listening on an endpoint's socket
// file (ab_endpoint_path), which accepts one connection at a time and sends
// and receives packets on it.
class peer : public test_support::seqpacket_peer {
  public:
    explicit peer(const std::string &endpoint = server_endpoint);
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
// Dispatches the loop for at least ms milliseconds (the timer tests count on
// it).
void pump_for(int ms);
// Returns once `ms` milliseconds have passed, without dispatching the loop:
// the timers armed before with at most that delay are due then, and wait
// for the next dispatch.
void let_deadlines_pass(int ms);

std::vector<uint8_t> bytes(size_t size, uint8_t seed = 1);

// Descriptors open in this process now, and how many of them are timerfds.
int open_fd_count();
int open_timerfd_count();

// Whether ab_loop_get_fd() polls readable within timeout_ms.
bool loop_fd_readable(int timeout_ms);

}  // namespace linux_platform_test

#endif
