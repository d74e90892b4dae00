/*
 * Shared support for the platform tests: a private runtime directory for each test, a peer bound
 * to an endpoint's socket path, a recorder for incoming packets, and helpers that drive or inspect
 * the loop. Packets reach a test only while the loop is dispatched, so a test sends from the peer,
 * pumps, and then reads what record_packet stored. The fixture's SetUp must run before a peer is
 * built, since the path is worked out in the constructor.
 */
#include "peer.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "private_var.h"

namespace linux_platform_test {

void runtime_dir_test::SetUp() {
    dir = test_support::make_temp_dir("ab_lp");
    setenv("ASSET_BUNDLE_RUNTIME_DIR", dir.c_str(), 1);
    setenv("ASSET_BUNDLE_TIME_SCALE", "0.01", 1);
}

void runtime_dir_test::TearDown() { test_support::remove_tree(dir); }

namespace {

std::string endpoint_path(const std::string &endpoint) {
    char buf[sizeof(sockaddr_un::sun_path)];
    EXPECT_EQ(ab_endpoint_path(endpoint.c_str(), buf, sizeof buf), 0);
    return buf;
}

}  // namespace

peer::peer(const std::string &endpoint) : seqpacket_peer(endpoint_path(endpoint)) {}

int64_t record_packet(kelipc_handle handle, void *user_data, const void *data, uint32_t size) {
    auto *r = static_cast<received *>(user_data);
    const auto *p = static_cast<const uint8_t *>(data);
    // Copies the bytes, so the record does not depend on the buffer after the callback returns.
    r->packets.emplace_back(p, p + size);
    r->handles.push_back(handle);
    r->user_data.push_back(user_data);
    // Called last, so the hook already sees the new packet in the counts and may destroy the
    // handle.
    if (r->on_packet) r->on_packet(handle);
    return 0;
}

bool pump_until(const std::function<bool()> &pred, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the time, so it gets one check even with a timeout of 0.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        ab_loop_dispatch_wait(5);
    }
    return true;
}

void pump_for(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) ab_loop_dispatch_wait(2);
}

void let_deadlines_pass(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<uint8_t> bytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    // Wraps modulo 256: bytes(3, 250) gives 250, 1, 8.
    for (size_t i = 0; i < size; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

int open_fd_count() {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        // Includes the descriptor that the listing itself opens, so only the difference between
        // two counts has a meaning.
        ++count;
    }
    return count;
}

int open_timerfd_count() {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error code form does not throw if a link cannot be read, for instance because its
        // descriptor is gone.
        if (std::filesystem::read_symlink(entry.path(), ec) == "anon_inode:[timerfd]") ++count;
    }
    return count;
}

bool loop_fd_readable(int timeout_ms) {
    pollfd p{ab_loop_get_fd(), POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

}  // namespace linux_platform_test
