/*
 * Drives one end of a Unix SOCK_SEQPACKET connection, as a client or as a small server. conn_
 * holds the one connection, whether connect_to, connect_as or accept_into filled it, and the send
 * and receive calls work on it alone. listen_fd_ is separate, so listening can stop while a
 * connection lives on. Waits for a packet go through poll with a timeout, and the reads that
 * follow do not block.
 */
#include "seqpacket_peer.h"

#include <grp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {

namespace {

bool fill_address(const std::string &path, sockaddr_un *addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    // The >= keeps room for the closing zero: where sun_path has 108 bytes, as on Linux, a path of
    // 107 characters fits and one of 108 does not.
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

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
    // msg points at members of this object, so a copy would still refer to the original's buffers.
    descriptor_message(const descriptor_message &) = delete;
    descriptor_message &operator=(const descriptor_message &) = delete;
};

bool readable(int fd, int timeout_ms, short *revents = nullptr) {
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (revents != nullptr) *revents = p.revents;
    // A hang-up or an error also counts, as poll reports both unasked; callers that must tell them
    // apart take revents.
    return r > 0;
}

}  // namespace

seqpacket_peer::seqpacket_peer(std::string path) : path_(std::move(path)) {}

seqpacket_peer::~seqpacket_peer() {
    close_connection();
    stop_listening(true);
}

bool seqpacket_peer::listen(int backlog) {
    stop_listening(true);
    unlink(path_.c_str());  // an old socket file, whoever left it
    sockaddr_un addr;
    if (!fill_address(path_, &addr)) {
        fprintf(stderr, "cannot listen at %s: the path is too long\n", path_.c_str());
        return false;
    }
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // Set before listen is tried, so that after a failed listen the socket file is still known as
    // this peer's and gets removed.
    bound_ = listen_fd_ >= 0 &&
             bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (!bound_ || ::listen(listen_fd_, backlog) != 0) {
        fprintf(stderr, "cannot listen at %s: %s\n", path_.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void seqpacket_peer::stop_listening(bool unlink_file) {
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    // A stop that keeps the file leaves bound_ set, so a later stop_listening(true) or the
    // destructor still removes it.
    if (unlink_file && bound_) unlink(path_.c_str());
    if (unlink_file) bound_ = false;
}

bool seqpacket_peer::connection_pending(int timeout_ms) {
    short revents = 0;
    return listen_fd_ >= 0 && readable(listen_fd_, timeout_ms, &revents) && (revents & POLLIN);
}

bool seqpacket_peer::accept(int timeout_ms) { return accept_into(*this, timeout_ms); }

bool seqpacket_peer::accept_into(seqpacket_peer &other, int timeout_ms) {
    if (!connection_pending(timeout_ms)) return false;
    // The old connection is closed only once a new one waits, so a timeout leaves it in place.
    other.close_connection();
    other.conn_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return other.conn_ >= 0;
}

bool seqpacket_peer::restart() {
    close_connection();
    stop_listening(true);
    return listen();
}

bool seqpacket_peer::connect_to(const std::string &path, bool nonblocking) {
    close_connection();
    sockaddr_un addr;
    if (!fill_address(path, &addr)) return false;
    // SOCK_NONBLOCK is given at creation so that it already covers the connect below.
    conn_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    return conn_ >= 0 && connect(conn_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

bool seqpacket_peer::connect_as(const std::string &path, uid_t uid) {
    close_connection();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        seqpacket_peer peer;
        // The groups go first: after setuid to an ordinary user the child may no longer change
        // them.
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0 ||
            !peer.connect_to(path))
            _exit(1);
        descriptor_message out;
        cmsghdr *c = CMSG_FIRSTHDR(&out.msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        // The message carries the descriptor's number, and the kernel gives the receiver a
        // descriptor of its own for the same socket, so the connection outlives the child.
        std::memcpy(CMSG_DATA(c), &peer.conn_, sizeof(int));
        _exit(sendmsg(pair[1], &out.msg, 0) == 1 ? 0 : 1);
    }
    close(pair[1]);
    descriptor_message in;
    ssize_t n = pid > 0 ? recvmsg(pair[0], &in.msg, MSG_CMSG_CLOEXEC) : -1;
    close(pair[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    // The child's message is exactly one byte; with any other result the control buffer is not
    // looked at.
    cmsghdr *c = n == 1 ? CMSG_FIRSTHDR(&in.msg) : nullptr;
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return false;
    std::memcpy(&conn_, CMSG_DATA(c), sizeof(int));
    return true;
}

void seqpacket_peer::close_connection() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
}

bool seqpacket_peer::send_bytes(const std::vector<uint8_t> &bytes) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE, which would
    // end the test program.
    return conn_ >= 0 && ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
}

long seqpacket_peer::send(const std::vector<uint8_t> &bytes) {
    return ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool seqpacket_peer::receive(std::vector<uint8_t> &packet, int timeout_ms) {
    short revents = 0;
    if (conn_ < 0 || !readable(conn_, timeout_ms, &revents)) return false;
    // The true size of the next packet, however long.
    ssize_t size = recv(conn_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    // A size of 0 may also be an empty packet, so it is taken as the end only together with a
    // hang-up.
    if (size < 0 || (size == 0 && (revents & POLLHUP))) return false;  // the end
    packet.resize(size_t(size));
    // The peek left the packet in the queue; this read takes it off.
    return recv(conn_, packet.data(), packet.size(), MSG_DONTWAIT) == size;
}

std::vector<uint8_t> seqpacket_peer::receive(int timeout_ms) {
    std::vector<uint8_t> packet;
    // A failed read may leave packet resized, hence the clear. An empty packet looks the same as a
    // failure here.
    if (!receive(packet, timeout_ms)) packet.clear();
    return packet;
}

bool seqpacket_peer::closed_by_peer(int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - now_ms();
        // Past the deadline the timeout is 0, which still gives one last look at what has already
        // arrived.
        if (conn_ < 0 || !readable(conn_, left > 0 ? static_cast<int>(left) : 0)) return false;
        // A longer packet is cut to this size and its rest discarded, which is fine as the content
        // is not used.
        uint8_t buf[2048];
        ssize_t n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
        // An error such as ECONNRESET counts as closed too; the excepted ones only mean that there
        // was nothing to read yet.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
        if (left <= 0) return false;
    }
}

}  // namespace test_support
