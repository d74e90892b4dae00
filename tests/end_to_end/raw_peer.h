// A connection of the test's own to the server, speaking the protocol byte
// by byte, for what the library never sends.
#ifndef ASSET_BUNDLE_TESTS_RAW_PEER_H
#define ASSET_BUNDLE_TESTS_RAW_PEER_H

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <cstdint>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle_intern.h"
#include "e2e_harness.h"

namespace e2e {

// A message of one byte with room for one descriptor.
struct descriptor_message {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    descriptor_message() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    descriptor_message(const descriptor_message &) = delete;
    descriptor_message &operator=(const descriptor_message &) = delete;
};

struct raw_peer {
    int fd = -1;
    raw_peer() = default;
    raw_peer(const raw_peer &) = delete;
    raw_peer &operator=(const raw_peer &) = delete;
    ~raw_peer() { close_now(); }
    void close_now() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // `nonblocking`: the connection is not waited for when the server's
    // backlog is full (and the socket stays non-blocking).
    bool connect_to(const std::string &path, bool nonblocking = false) {
        close_now();
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        return connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    // Connects as user and group `uid`: a child of that user connects and
    // hands the socket over, so the server sees that user (and the child,
    // which has ended) at the other end.
    bool connect_as(const std::string &path, uid_t uid) {
        close_now();
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        pid_t pid = fork();
        if (pid == 0) {
            close(pair[0]);
            raw_peer peer;
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0 ||
                !peer.connect_to(path))
                _exit(1);
            descriptor_message out;
            cmsghdr *c = CMSG_FIRSTHDR(&out.msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &peer.fd, sizeof(int));
            _exit(sendmsg(pair[1], &out.msg, 0) == 1 ? 0 : 1);
        }
        close(pair[1]);
        descriptor_message in;
        ssize_t n = pid > 0 ? recvmsg(pair[0], &in.msg, MSG_CMSG_CLOEXEC) : -1;
        close(pair[0]);
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
        cmsghdr *c = n == 1 ? CMSG_FIRSTHDR(&in.msg) : nullptr;
        if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return false;
        std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
        return true;
    }
    bool send_bytes(const std::vector<uint8_t> &bytes) {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool send_msg(const cmdbuf &msg) {
        return send_bytes(std::vector<uint8_t>(msg.payload, msg.payload + msg.length));
    }
    // The next packet from the server, within the timeout.
    std::vector<uint8_t> receive(int timeout_ms = default_timeout_ms) {
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n <= 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(buf, buf + n);
    }
    // True once the server has closed the connection (every packet it sent
    // before is skipped), within the timeout.
    bool closed_by_server(int timeout_ms = default_timeout_ms) {
        return wait_until(
            [&] {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0) return false;
                uint8_t buf[2048];
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            },
            timeout_ms);
    }
};

}  // namespace e2e

#endif
