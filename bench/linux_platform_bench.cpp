// Google Benchmark of libasset_bundle_linux_platform: message rate through one
// handle and the loop's reconnection delay, against a SOCK_SEQPACKET peer in
// the same thread; the cost of arming and cancelling a timeout as the number
// of armed timeouts grows.
//
//   linux_platform_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "asset_bundle/linux_platform.h"

namespace {

const char *const endpoint = "asset_bundle_api_server";

struct bench_peer {
    std::string path;
    int listen_fd = -1;
    int conn = -1;

    bench_peer() {
        char tmpl[] = "/tmp/ab_bench_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        setenv("ASSET_BUNDLE_RUNTIME_DIR", tmpl, 1);
        char buf[108];
        ab_endpoint_path(endpoint, buf, sizeof buf);
        path = buf;
        listen();
    }
    ~bench_peer() {
        close_all();
        unlink(path.c_str());
        rmdir(getenv("ASSET_BUNDLE_RUNTIME_DIR"));
    }
    void listen() {
        unlink(path.c_str());
        listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
            ::listen(listen_fd, 8) < 0)
            abort();
    }
    void close_all() {
        if (conn >= 0) close(conn);
        if (listen_fd >= 0) close(listen_fd);
        conn = listen_fd = -1;
    }
    bool pending(int timeout_ms) {
        pollfd p{listen_fd, POLLIN, 0};
        return poll(&p, 1, timeout_ms) > 0;
    }
    void accept_one() {
        if (conn >= 0) close(conn);
        conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

struct counter {
    long packets = 0;
};
int64_t count_packet(kelipc_handle, void *user_data, const void *, uint32_t) {
    ++static_cast<counter *>(user_data)->packets;
    return 0;
}

// Application -> peer: kelipc_msg_send and the peer's recv, per message.
void BM_send_to_peer(benchmark::State &state) {
    bench_peer peer;
    kelipc_handle h = kelipc_create(0);
    std::vector<char> msg(size_t(state.range(0)), 'm');
    kelipc_msg_send(h, endpoint, msg.data(), uint32_t(msg.size()));
    peer.accept_one();
    char buf[4096];
    recv(peer.conn, buf, sizeof buf, 0);
    for (auto _ : state) {
        if (kelipc_msg_send(h, endpoint, msg.data(), uint32_t(msg.size())) != 0) abort();
        recv(peer.conn, buf, sizeof buf, 0);
    }
    state.counters["msgs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    kelipc_destroy(h);
}
BENCHMARK(BM_send_to_peer)->Arg(28)->Arg(1024);

// The floor of the above: a plain send on a connected socket of the same
// kind, with the same flags, and the peer's recv.
void BM_floor_raw_socket_send(benchmark::State &state) {
    bench_peer peer;
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, peer.path.c_str(), sizeof addr.sun_path - 1);
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) abort();
    peer.accept_one();
    std::vector<char> msg(size_t(state.range(0)), 'm');
    char buf[4096];
    for (auto _ : state) {
        if (send(s, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) abort();
        recv(peer.conn, buf, sizeof buf, 0);
    }
    state.counters["msgs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    close(s);
}
BENCHMARK(BM_floor_raw_socket_send)->Arg(28)->Arg(1024);

// Peer -> application: the peer queues 32 packets, the loop delivers them.
void BM_peer_to_callback(benchmark::State &state) {
    bench_peer peer;
    counter got;
    kelipc_handle h = kelipc_create(0);
    kelipc_msg_ret_register(h, count_packet, &got);
    char msg[64] = {};
    kelipc_msg_send(h, endpoint, msg, sizeof msg);
    peer.accept_one();
    recv(peer.conn, msg, sizeof msg, 0);
    for (auto _ : state) {
        long want = got.packets + 32;
        for (int i = 0; i < 32; ++i) send(peer.conn, msg, sizeof msg, MSG_NOSIGNAL);
        while (got.packets < want) ab_loop_dispatch_wait(100);
    }
    state.counters["msgs/s"] =
        benchmark::Counter(double(state.iterations()) * 32, benchmark::Counter::kIsRate);
    kelipc_destroy(h);
}
BENCHMARK(BM_peer_to_callback);

// Round trip: send, the peer echoes, the loop delivers the echo.
void BM_round_trip(benchmark::State &state) {
    bench_peer peer;
    counter got;
    kelipc_handle h = kelipc_create(0);
    kelipc_msg_ret_register(h, count_packet, &got);
    char msg[64] = {};
    kelipc_msg_send(h, endpoint, msg, sizeof msg);
    peer.accept_one();
    recv(peer.conn, msg, sizeof msg, 0);
    for (auto _ : state) {
        long want = got.packets + 1;
        kelipc_msg_send(h, endpoint, msg, sizeof msg);
        ssize_t n = recv(peer.conn, msg, sizeof msg, 0);
        send(peer.conn, msg, size_t(n), MSG_NOSIGNAL);
        while (got.packets < want) ab_loop_dispatch_wait(100);
    }
    state.counters["round trips/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    kelipc_destroy(h);
}
BENCHMARK(BM_round_trip);

// Reconnection: the peer goes away for range(0) ms (0: a restart, closing and
// listening again at once), then listens again; the time from its return
// until the loop's new connection is pending at the peer. Unscaled: the
// attempts come 100, 300, 700, 1500, ... ms after the loop saw the end.
void BM_reconnect_after_peer_restart(benchmark::State &state) {
    unsetenv("ASSET_BUNDLE_TIME_SCALE");
    bench_peer peer;
    kelipc_handle h = kelipc_create(0);
    char msg[16] = {};
    kelipc_msg_send(h, endpoint, msg, sizeof msg);
    peer.accept_one();
    for (auto _ : state) {
        peer.close_all();
        unlink(peer.path.c_str());
        auto away_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(state.range(0));
        while (std::chrono::steady_clock::now() < away_until) ab_loop_dispatch_wait(1);
        auto start = std::chrono::steady_clock::now();
        peer.listen();
        while (!peer.pending(0)) ab_loop_dispatch_wait(1);
        auto took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        peer.accept_one();
    }
    kelipc_destroy(h);
}
BENCHMARK(BM_reconnect_after_peer_restart)
    ->Arg(0)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Timeouts. range(0) timeouts are armed, due at random within the second
// hour from now (nothing runs), and one more just before them all; one more
// is armed and cancelled per iteration. "random": its deadline is drawn the
// same way (the common case); "second": it is due right after the earliest,
// so it climbs the whole heap, and the entry that takes its place when it is
// cancelled sinks through the whole heap (the longest path without a system
// call); "earliest": it is due before all others and sets the loop's timerfd
// when armed and again when cancelled.
void noop_timeout(void *) {}

std::vector<uint32_t> random_delays(size_t count, std::mt19937 &random) {
    std::vector<uint32_t> delays(count);
    for (uint32_t &d : delays) d = 3600000 + random() % 3600000;
    return delays;
}

struct armed_timeouts {
    std::vector<int> ids;
    armed_timeouts(size_t count, std::mt19937 &random) {
        for (uint32_t delay : random_delays(count, random)) {
            int id = ab_loop_add_timeout(delay, noop_timeout, nullptr);
            if (id <= 0) abort();
            ids.push_back(id);
        }
    }
    ~armed_timeouts() {
        for (int id : ids) ab_loop_cancel_timeout(id);
    }
};

enum class placing { random, second, earliest };

void timeout_arm_cancel(benchmark::State &state, placing where) {
    std::mt19937 random(21);
    armed_timeouts others(size_t(state.range(0)), random);
    const int head = ab_loop_add_timeout(3598000, noop_timeout, nullptr);
    std::vector<uint32_t> delays = random_delays(4096, random);
    if (where != placing::random) delays.assign(1, where == placing::second ? 3599000 : 1000);
    size_t i = 0;
    for (auto _ : state) {
        int id = ab_loop_add_timeout(delays[i++ % delays.size()], noop_timeout, nullptr);
        if (ab_loop_cancel_timeout(id) != 0) abort();
    }
    ab_loop_cancel_timeout(head);
    state.counters["armed"] = double(state.range(0));
}
void BM_timeout_arm_cancel_random(benchmark::State &state) {
    timeout_arm_cancel(state, placing::random);
}
void BM_timeout_arm_cancel_second(benchmark::State &state) {
    timeout_arm_cancel(state, placing::second);
}
void BM_timeout_arm_cancel_earliest(benchmark::State &state) {
    timeout_arm_cancel(state, placing::earliest);
}
BENCHMARK(BM_timeout_arm_cancel_random)->Arg(100)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_timeout_arm_cancel_second)->Arg(100)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_timeout_arm_cancel_earliest)->Arg(100)->Arg(10000)->Arg(1000000);

// Floor with the same growth: an insert and an erase in a std::multimap (a
// red-black tree, O(log n)) holding range(0) deadlines drawn the same way.
void BM_floor_multimap_insert_erase(benchmark::State &state) {
    std::mt19937 random(21);
    std::multimap<int64_t, int> deadlines;
    for (uint32_t delay : random_delays(size_t(state.range(0)), random))
        deadlines.emplace(int64_t(delay) * 1000000, 0);
    const std::vector<uint32_t> delays = random_delays(4096, random);
    size_t i = 0;
    for (auto _ : state) {
        auto it = deadlines.emplace(int64_t(delays[i++ % delays.size()]) * 1000000, 0);
        deadlines.erase(it);
    }
    state.counters["armed"] = double(state.range(0));
}
BENCHMARK(BM_floor_multimap_insert_erase)->Arg(100)->Arg(10000)->Arg(1000000);

// What one timeout cost when each had a timerfd of its own: made, added to
// an epoll set and set; then taken out and closed.
void BM_floor_timerfd_per_timeout(benchmark::State &state) {
    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    itimerspec when{};
    when.it_value.tv_sec = 3600;
    for (auto _ : state) {
        int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        if (fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) < 0 ||
            timerfd_settime(fd, 0, &when, nullptr) < 0)
            abort();
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
    }
    close(epoll_fd);
}
BENCHMARK(BM_floor_timerfd_per_timeout);

}  // namespace

BENCHMARK_MAIN();
