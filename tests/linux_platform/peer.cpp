#include "peer.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace linux_platform_test {

void runtime_dir_test::SetUp() {
    char tmpl[] = "/tmp/ab_lp_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
    dir = tmpl;
    setenv("ASSET_BUNDLE_RUNTIME_DIR", dir.c_str(), 1);
    setenv("ASSET_BUNDLE_TIME_SCALE", "0.01", 1);
}

void runtime_dir_test::TearDown() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

peer::peer(const std::string &endpoint) {
    char buf[sizeof(sockaddr_un::sun_path)];
    EXPECT_EQ(ab_endpoint_path(endpoint.c_str(), buf, sizeof buf), 0);
    path_ = buf;
}

peer::~peer() {
    close_connection();
    stop_listening(true);
}

void peer::listen(int backlog) {
    stop_listening(true);
    unlink(path_.c_str());  // an old socket file, whoever left it
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_fd_, 0) << strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
        << path_ << ": " << strerror(errno);
    bound_ = true;
    ASSERT_EQ(::listen(listen_fd_, backlog), 0) << strerror(errno);
}

void peer::stop_listening(bool unlink_file) {
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    if (unlink_file && bound_) unlink(path_.c_str());
    if (unlink_file) bound_ = false;
}

bool peer::connection_pending(int timeout_ms) {
    if (listen_fd_ < 0) return false;
    pollfd p{listen_fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
}

bool peer::accept(int timeout_ms) {
    if (!connection_pending(timeout_ms)) return false;
    close_connection();
    conn_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
}

bool peer::accept_into(peer &other, int timeout_ms) {
    if (!connection_pending(timeout_ms)) return false;
    other.close_connection();
    other.conn_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return other.conn_ >= 0;
}

void peer::close_connection() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
}

bool peer::receive(std::vector<uint8_t> &packet, int timeout_ms) {
    if (conn_ < 0) return false;
    pollfd p{conn_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t size = recv(conn_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0 || (size == 0 && (p.revents & POLLHUP))) return false;  // the end
    packet.resize(size_t(size));
    return recv(conn_, packet.data(), packet.size(), MSG_DONTWAIT) == size;
}

long peer::send(const std::vector<uint8_t> &packet) {
    return ::send(conn_, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void peer::restart() {
    close_connection();
    stop_listening(true);
    listen();
}

int64_t record_packet(kelipc_handle handle, void *user_data, const void *data, uint32_t size) {
    auto *r = static_cast<received *>(user_data);
    const auto *p = static_cast<const uint8_t *>(data);
    r->packets.emplace_back(p, p + size);
    r->handles.push_back(handle);
    r->user_data.push_back(user_data);
    if (r->on_packet) r->on_packet(handle);
    return 0;
}

bool pump_until(const std::function<bool()> &pred, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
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

std::vector<uint8_t> bytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

int open_fd_count() {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

int open_timerfd_count() {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == "anon_inode:[timerfd]") ++count;
    }
    return count;
}

bool loop_fd_readable(int timeout_ms) {
    pollfd p{ab_loop_get_fd(), POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

}  // namespace linux_platform_test
