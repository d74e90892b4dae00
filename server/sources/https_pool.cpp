#include "sources/https_pool.h"

#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "sources/https_curl.h"

namespace ab_server {

// The transfers one calling thread has in the pool; what it shares with
// the pool's thread is the pool's (guarded by its lock).
class transfer_batch {
public:
    explicit transfer_batch(transfer_pool &pool) : pool_(*pool.state_) {}
    // Takes back what is still under way.
    ~transfer_batch();
    transfer_batch(const transfer_batch &) = delete;
    transfer_batch &operator=(const transfer_batch &) = delete;

    // Hands `h` to the pool; false when the pool cannot run it.
    bool add(CURL *h);
    // Waits up to `wait_ms` for a transfer to end: true with its handle and
    // result, out of the pool.
    bool next_end(int wait_ms, CURL **h, CURLcode *rc);
    // Takes `h` back from the pool, whether it ended meanwhile or not.
    void take_back(CURL *h);

private:
    transfer_pool::state &pool_;
};

struct transfer_pool::state {
    using ended_transfer = std::pair<CURL *, CURLcode>;

    mutex lock;
    cond_var changed;  // a transfer ended or was taken back
    // Asked by the calling threads, taken by the pool's thread in the order
    // asked (a handle taken back may come again, at the same address).
    struct request {
        CURL *handle;
        const transfer_batch *batch;  // null: take the handle back
    };
    std::vector<request> requests GUARDED_BY(lock);
    bool quit GUARDED_BY(lock) = false;
    // Every handle handed over and not given back yet, with its batch.
    std::map<CURL *, const transfer_batch *> in_pool GUARDED_BY(lock);
    // The transfers that ended, out of the multi handle, by batch.
    std::map<const transfer_batch *, std::deque<ended_transfer>> ended GUARDED_BY(lock);
    // The pool thread's own.
    std::map<CURL *, const transfer_batch *> running;
    CURLM *multi = nullptr;
    CURLSH *share = nullptr;
    mutex share_locks[CURL_LOCK_DATA_LAST];
    std::thread thread;

    void run();
    void take_requests();
    void take_ended();
    // Out of the multi handle: the handle is the caller's again.
    void release(CURL *h) {
        curl_multi_remove_handle(multi, h);
        curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
    }
    // `h` is back with its batch, ended with `rc` unless it was taken back.
    void give_back(CURL *h, const transfer_batch *batch, const CURLcode *rc) {
        mutex_lock hold(&lock);
        in_pool.erase(h);
        if (rc != nullptr) ended[batch].emplace_back(h, *rc);
        changed.signal_all();
    }
};

namespace {

// libcurl locks and unlocks the shared data in two calls.
void lock_share(CURL *, curl_lock_data data, curl_lock_access, void *userptr)
    NO_THREAD_SAFETY_ANALYSIS {
    static_cast<transfer_pool::state *>(userptr)->share_locks[data].lock();
}

void unlock_share(CURL *, curl_lock_data data, void *userptr) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<transfer_pool::state *>(userptr)->share_locks[data].unlock();
}

}  // namespace

transfer_pool::transfer_pool(unsigned max_connections) : state_(new state) {
    state &s = *state_;
    s.multi = curl_multi_init();
    s.share = curl_share_init();
    if (s.multi == nullptr) return;
    long most = static_cast<long>(max_connections == 0 ? 1 : max_connections);
    // HTTP/2 streams over one connection where the origin offers it; never
    // more connections than `most`, to any host (a redirect's too), idle
    // ones included.
    curl_multi_setopt(s.multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(s.multi, CURLMOPT_MAX_HOST_CONNECTIONS, most);
    curl_multi_setopt(s.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, most);
    curl_multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, most);
    if (s.share != nullptr) {
        curl_share_setopt(s.share, CURLSHOPT_LOCKFUNC, lock_share);
        curl_share_setopt(s.share, CURLSHOPT_UNLOCKFUNC, unlock_share);
        curl_share_setopt(s.share, CURLSHOPT_USERDATA, &s);
        curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    try {
        s.thread = std::thread([&s] { s.run(); });
    } catch (const std::system_error &) {
        // No thread: every transfer handed to the pool fails (add).
    }
}

transfer_pool::~transfer_pool() {
    state &s = *state_;
    if (s.thread.joinable()) {
        {
            mutex_lock hold(&s.lock);
            s.quit = true;
        }
        curl_multi_wakeup(s.multi);
        s.thread.join();
    }
    if (s.multi != nullptr) curl_multi_cleanup(s.multi);
    if (s.share != nullptr) curl_share_cleanup(s.share);
}

void transfer_pool::state::take_requests() {
    std::vector<request> asked;
    {
        mutex_lock hold(&lock);
        asked.swap(requests);
    }
    for (const request &r : asked) {
        CURL *h = r.handle;
        if (r.batch != nullptr) {
            if (share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);
            if (curl_multi_add_handle(multi, h) == CURLM_OK) {
                running.emplace(h, r.batch);
                continue;
            }
            curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
            const CURLcode failed = CURLE_FAILED_INIT;
            give_back(h, r.batch, &failed);
            continue;
        }
        auto it = running.find(h);
        if (it == running.end()) continue;  // it ended meanwhile
        const transfer_batch *batch = it->second;
        running.erase(it);
        release(h);
        give_back(h, batch, nullptr);
    }
}

void transfer_pool::state::take_ended() {
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL *h = message->easy_handle;
        const CURLcode rc = message->data.result;
        auto it = running.find(h);
        if (it == running.end()) continue;
        const transfer_batch *batch = it->second;
        running.erase(it);
        release(h);
        give_back(h, batch, &rc);
    }
}

void transfer_pool::state::run() {
    for (;;) {
        {
            // The batches take their transfers back before the pool goes.
            mutex_lock hold(&lock);
            if (quit) break;
        }
        take_requests();
        int still = 0;
        curl_multi_perform(multi, &still);
        take_ended();
        // libcurl's own timers (and curl_multi_wakeup) end the wait sooner.
        curl_multi_poll(multi, nullptr, 0, 250, nullptr);
    }
    for (const auto &[h, batch] : running) release(h);
}

transfer_batch::~transfer_batch() {
    std::vector<CURL *> left;
    {
        mutex_lock hold(&pool_.lock);
        for (const auto &[h, batch] : pool_.in_pool)
            if (batch == this) left.push_back(h);
    }
    for (CURL *h : left) take_back(h);
    mutex_lock hold(&pool_.lock);
    pool_.ended.erase(this);
}

bool transfer_batch::add(CURL *h) {
    if (pool_.multi == nullptr || !pool_.thread.joinable()) return false;
    {
        mutex_lock hold(&pool_.lock);
        pool_.in_pool.emplace(h, this);
        pool_.requests.push_back({h, this});
    }
    curl_multi_wakeup(pool_.multi);
    return true;
}

bool transfer_batch::next_end(int wait_ms, CURL **h, CURLcode *rc) {
    const int64_t until = monotonic_ms() + wait_ms;
    mutex_lock hold(&pool_.lock);
    std::deque<transfer_pool::state::ended_transfer> &mine = pool_.ended[this];
    while (mine.empty()) {
        int64_t left = until - monotonic_ms();
        if (left <= 0) return false;
        pool_.changed.wait_for_ms(&pool_.lock, static_cast<long>(left));
    }
    *h = mine.front().first;
    *rc = mine.front().second;
    mine.pop_front();
    return true;
}

void transfer_batch::take_back(CURL *h) {
    mutex_lock hold(&pool_.lock);
    if (pool_.in_pool.count(h) != 0) {
        pool_.requests.push_back({h, nullptr});
        curl_multi_wakeup(pool_.multi);
        while (pool_.in_pool.count(h) != 0) pool_.changed.wait(&pool_.lock);
    }
    std::deque<transfer_pool::state::ended_transfer> &mine = pool_.ended[this];
    for (auto it = mine.begin(); it != mine.end();)
        it = it->first == h ? mine.erase(it) : std::next(it);
}

void run_transfers(const https_options &options, size_t count, unsigned in_flight,
                   const std::function<void(uint64_t)> &progress,
                   const std::function<pooled_transfer(size_t)> &start,
                   const std::function<void(size_t, CURLcode)> &end) {
    if (in_flight == 0) in_flight = 1;
    std::unique_ptr<transfer_pool> own;
    if (options.pool == nullptr) own.reset(new transfer_pool(in_flight));
    transfer_batch batch(options.pool != nullptr ? *options.pool : *own);
    struct under_way {
        size_t index;
        const std::atomic<uint64_t> *arrived;
        uint64_t told = 0;
    };
    std::map<CURL *, under_way> running;
    auto tell = [&](under_way &t) {
        if (t.arrived == nullptr) return;
        uint64_t now = t.arrived->load();
        if (now > t.told && progress) progress(now - t.told);
        t.told = now;
    };
    size_t next = 0;
    while (next < count || !running.empty()) {
        if (transfer_stopping(options)) break;
        while (running.size() < in_flight && next < count) {
            size_t i = next++;
            pooled_transfer t = start(i);
            if (t.handle == nullptr || !batch.add(t.handle)) {
                end(i, CURLE_FAILED_INIT);
                continue;
            }
            running.emplace(t.handle, under_way{i, t.arrived});
        }
        if (running.empty()) continue;
        CURL *h = nullptr;
        CURLcode rc = CURLE_OK;
        bool ended = batch.next_end(100, &h, &rc);
        for (auto &[handle, t] : running) tell(t);
        if (!ended) continue;
        auto it = running.find(h);
        if (it == running.end()) continue;
        size_t i = it->second.index;
        running.erase(it);
        end(i, rc);
    }
    for (auto &[h, t] : running) {
        batch.take_back(h);
        tell(t);
        end(t.index, CURLE_ABORTED_BY_CALLBACK);
    }
}

}  // namespace ab_server
