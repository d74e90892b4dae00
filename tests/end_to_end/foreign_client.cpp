/*
 * Runs a scripted client in a forked child that has given up the test's uid and groups. Two pipes
 * link the processes: the child writes its one-line outcome to the report pipe, then blocks on the
 * release pipe until the parent closes its end. The parent calls start, reads the line with
 * result, and lets the destructor release and reap the child.
 */
#include "foreign_client.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "asset_bundle/asset_bundle_intern.h"
#include "seqpacket_peer.h"

namespace e2e {

namespace {

using raw_peer = test_support::seqpacket_peer;

// The type is big-endian in bytes 3 and 4, so 0x00 0x06 gives 6. A shorter packet, the empty one
// included, gives 0, which matches no type looked for here.
uint32_t type_of(const std::vector<uint8_t> &packet) {
    return packet.size() < 5 ? 0 : (uint32_t{packet[3]} << 8) | packet[4];
}

std::string act(const std::string &socket_path, uid_t uid, const std::vector<gid_t> &groups,
                const foreign_client::steps &todo) {
    // The uid goes last: once it is dropped, the process may no longer change its groups.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(nobody) != 0 || setuid(uid) != 0)
        return "cannot take the uid";
    raw_peer peer;
    if (!peer.connect_to(socket_path)) return "cannot connect";
    cmdbuf msg{};
    if (!todo.register_name.empty()) {
        asset_bundle_intern::gen_msg_register(&msg, 1, todo.register_name, "1.0", 1, 0);
        peer.send_msg(msg);
    }
    for (int i = 0; i < todo.checks; ++i) {
        asset_bundle_intern::gen_msg_check_and_download(&msg, 2);
        peer.send_msg(msg);
    }
    bool offered = false;
    if (todo.answer) {
        // Skips other packets until new content arrives; an empty packet, after at most five
        // seconds without one, ends the wait.
        for (std::vector<uint8_t> packet; !offered;) {
            packet = peer.receive(5000);
            if (packet.empty()) break;
            offered = type_of(packet) == 4;  // MSG_NEW_CONTENT
        }
        if (offered) {
            asset_bundle_intern::gen_msg_activation_complete(&msg, 3, todo.register_name, "2.0", 1);
            peer.send_msg(msg);
        }
    }
    asset_bundle_intern::gen_msg_unregister(&msg, 4, "fence");
    peer.send_msg(msg);
    // Reads up to the confirmation of the fence, type 6. An offer may still be queued before it,
    // so it is noted on the way. An empty packet has type 0 and so enters the body, which returns.
    for (std::vector<uint8_t> packet = peer.receive(); type_of(packet) != 6;
         packet = peer.receive()) {
        if (packet.empty()) return "no confirmation";
        if (type_of(packet) == 4) offered = true;
    }
    return offered ? "offered" : "not offered";
}

}  // namespace

void foreign_client::start(const std::string &socket_path, uid_t uid,
                           const std::vector<gid_t> &groups, const steps &todo) {
    int report_pipe[2], release_pipe[2];
    // A failed assertion only leaves this function; pid then stays -1 and the destructor has
    // nothing to do.
    ASSERT_EQ(pipe2(report_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release_pipe, O_CLOEXEC), 0);
    pid = fork();
    if (pid == 0) {
        close(report_pipe[0]);
        // The child must drop its own copy of the write end, or its read below would never see the
        // end of the pipe.
        close(release_pipe[1]);
        std::string said = act(socket_path, uid, groups, todo) + "\n";
        if (write(report_pipe[1], said.data(), said.size()) < 0) _exit(1);
        char byte;
        while (read(release_pipe[0], &byte, 1) > 0) {
        }
        // Leaves without running the exit handlers and static destructors copied from the test
        // process.
        _exit(0);
    }
    close(report_pipe[1]);
    close(release_pipe[0]);
    report = report_pipe[0];
    release = release_pipe[1];
}

// Blocks until the child has written its line; if the child dies first, the pipe ends and the text
// is empty or cut short.
std::string foreign_client::result() {
    std::string line;
    char c;
    while (read(report, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

foreign_client::~foreign_client() {
    if (pid <= 0) return;
    // Must come before waitpid: the child exits only once this end is closed, so the other order
    // would wait forever.
    close(release);
    close(report);
    int status;
    waitpid(pid, &status, 0);
}

}  // namespace e2e
