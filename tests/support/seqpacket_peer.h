// A SOCK_SEQPACKET peer driven by the test itself, one packet one message,
// for the bytes the code under test never sends: as a client it connects
// to a socket file (as the test's user or as another one); as a stand-in
// server it listens on a socket file and accepts one connection at a time.
#ifndef ASSET_BUNDLE_TESTS_SUPPORT_SEQPACKET_PEER_H
#define ASSET_BUNDLE_TESTS_SUPPORT_SEQPACKET_PEER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"

namespace test_support {

class seqpacket_peer {
public:
    // `path`: the socket file a stand-in server listens on.
    explicit seqpacket_peer(std::string path = std::string());
    ~seqpacket_peer();
    seqpacket_peer(const seqpacket_peer &) = delete;
    seqpacket_peer &operator=(const seqpacket_peer &) = delete;

    // The stand-in server. Binds (replacing an old socket file) and listens;
    // false (with the reason on stderr) when it cannot.
    bool listen(int backlog = 8);
    // Closes the listening socket; the socket file stays unless `unlink_file`.
    void stop_listening(bool unlink_file = false);
    // Whether a connection waits to be accepted, within timeout_ms.
    bool connection_pending(int timeout_ms = 0);
    // Accepts one pending connection as this peer's connection, or as the
    // connection of `other` (which does not listen), within timeout_ms.
    bool accept(int timeout_ms = default_timeout_ms);
    bool accept_into(seqpacket_peer &other, int timeout_ms = default_timeout_ms);
    // Closes everything, removes the socket file and listens again.
    bool restart();

    // The client. `nonblocking`: the connection is not waited for when the
    // listener's backlog is full (and the socket stays non-blocking).
    bool connect_to(const std::string &path, bool nonblocking = false);
    // Connects as user and group `uid`: a child of that user connects and
    // hands the socket over, so that the other end sees that user (and the
    // child, which has ended).
    bool connect_as(const std::string &path, uid_t uid);

    // The connection, on either side.
    int fd() const { return conn_; }
    bool connected() const { return conn_ >= 0; }
    void close_connection();
    // Sends one packet, waiting for room: true when it went whole.
    bool send_bytes(const std::vector<uint8_t> &bytes);
    // The same for a message of the library's builders (payload, length).
    template <class Message>
    bool send_msg(const Message &msg) {
        return send_bytes(std::vector<uint8_t>(msg.payload, msg.payload + msg.length));
    }
    // Sends one packet without waiting: send(2)'s result.
    long send(const std::vector<uint8_t> &bytes);
    // The next packet within timeout_ms, however long; false on timeout or
    // at the end of the connection.
    bool receive(std::vector<uint8_t> &packet, int timeout_ms = default_timeout_ms);
    // The same, empty on timeout or at the end.
    std::vector<uint8_t> receive(int timeout_ms = default_timeout_ms);
    // True once the other end has closed the connection (every packet it
    // sent before is skipped), within timeout_ms.
    bool closed_by_peer(int timeout_ms = default_timeout_ms);

private:
    std::string path_;
    int listen_fd_ = -1;
    bool bound_ = false;  // the socket file is this peer's
    int conn_ = -1;
};

}  // namespace test_support

#endif
