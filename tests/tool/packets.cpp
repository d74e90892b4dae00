#include "tiny_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "asset_bundle/asset_bundle_intern.h"

namespace tool_test {

namespace {

bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

packet bytes_of(const cmdbuf &buf) { return packet(buf.payload, buf.payload + buf.length); }

}  // namespace

int listen_at(const std::string &runtime_dir) {
    std::string path = runtime_dir + "/asset_bundle_api_server";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        ADD_FAILURE() << "socket path too long: " << path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 4) != 0) {
        ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int accept_within(int listen_fd, int timeout_ms) {
    if (!wait_readable(listen_fd, timeout_ms)) return -1;
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool receive_packet(int fd, int timeout_ms, packet *out) {
    if (!wait_readable(fd, timeout_ms)) return false;
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out->assign(buf, buf + n);
    return true;
}

bool send_packet(int fd, const packet &bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

packet new_content_packet(const std::string &bundle, const std::string &first_path,
                          const std::string &second_path, bool flag,
                          const std::string &content_version) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_new_content(&buf, 900, bundle, first_path,
                                                          second_path, flag, content_version));
    return bytes_of(buf);
}

packet unregistered_packet(const std::string &bundle) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_unregistered(&buf, 901, bundle));
    return bytes_of(buf);
}

packet check_and_download_packet(uint32_t seq) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_check_and_download(&buf, seq));
    return bytes_of(buf);
}

packet register_packet(uint32_t seq, const std::string &bundle, const std::string &content_version,
                       uint32_t type_version, uint32_t opaque) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_register(&buf, seq, bundle, content_version,
                                                       type_version, opaque));
    return bytes_of(buf);
}

packet activation_complete_packet(uint32_t seq, const std::string &bundle,
                                  const std::string &content_version, uint32_t activation) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_activation_complete(&buf, seq, bundle,
                                                                  content_version, activation));
    return bytes_of(buf);
}

packet unregister_packet(uint32_t seq, const std::string &bundle) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_unregister(&buf, seq, bundle));
    return bytes_of(buf);
}

std::string hex(const packet &bytes) {
    std::string text;
    char b[4];
    for (uint8_t byte : bytes) {
        std::snprintf(b, sizeof b, "%02x ", byte);
        text += b;
    }
    return text;
}

}  // namespace tool_test
