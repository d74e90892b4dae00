#include "sources/https_pool.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sources/https_curl.h"

namespace ab_server {

// The transfers one calling thread has in the pool.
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

    std::condition_variable changed;            // a transfer of it ended or was taken back
    std::set<CURL *> in_pool;                   // guarded by the pool's lock
    std::deque<std::pair<CURL *, CURLcode>> ended;  // guarded by the pool's lock

private:
    transfer_pool::state &pool_;
};

struct transfer_pool::state {
    std::mutex lock;
    // Asked by the calling threads, taken by the pool's thread.
    std::vector<std::pair<CURL *, transfer_batch *>> to_add;
    std::vector<CURL *> to_take_back;
    bool quit = false;
    // The pool thread's own.
    std::map<CURL *, transfer_batch *> running;
    CURLM *multi = nullptr;
    CURLSH *share = nullptr;
    std::mutex share_locks[CURL_LOCK_DATA_LAST];
    std::thread thread;

    void run();
    void take_requests();
    void take_ended();
    // Out of the multi handle: the handle is the caller's again.
    void release(CURL *h) {
        curl_multi_remove_handle(multi, h);
        curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
    }
};

namespace {

void lock_share(CURL *, curl_lock_data data, curl_lock_access, void *userptr) {
    static_cast<transfer_pool::state *>(userptr)->share_locks[data].lock();
}

void unlock_share(CURL *, curl_lock_data data, void *userptr) {
    static_cast<transfer_pool::state *>(userptr)->share_locks[data].unlock();
}

}  // namespace

transfer_pool::transfer_pool(unsigned max_connections) : state_(new state) {
    state &s = *state_;
    s.multi = curl_multi_init();
    s.share = curl_share_init();
    if (s.multi == nullptr) return;
    long most = static_cast<long>(max_connections == 0 ? 1 : max_connections);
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
            std::lock_guard<std::mutex> hold(s.lock);
            s.quit = true;
        }
        curl_multi_wakeup(s.multi);
        s.thread.join();
    }
    if (s.multi != nullptr) curl_multi_cleanup(s.multi);
    if (s.share != nullptr) curl_share_cleanup(s.share);
}

void transfer_pool::state::take_requests() {
    std::vector<std::pair<CURL *, transfer_batch *>> adding;
    std::vector<CURL *> taking_back;
    {
        std::lock_guard<std::mutex> hold(lock);
        adding.swap(to_add);
        taking_back.swap(to_take_back);
    }
    for (const auto &[h, batch] : adding) {
        if (share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);
        CURLMcode rc = curl_multi_add_handle(multi, h);
        if (rc == CURLM_OK) {
            running.emplace(h, batch);
            continue;
        }
        curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
        std::lock_guard<std::mutex> hold(lock);
        batch->in_pool.erase(h);
        batch->ended.emplace_back(h, CURLE_FAILED_INIT);
        batch->changed.notify_all();
    }
    for (CURL *h : taking_back) {
        auto it = running.find(h);
        if (it == running.end()) continue;  // it ended meanwhile
        transfer_batch *batch = it->second;
        running.erase(it);
        release(h);
        std::lock_guard<std::mutex> hold(lock);
        batch->in_pool.erase(h);
        batch->changed.notify_all();
    }
}

void transfer_pool::state::take_ended() {
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL *h = message->easy_handle;
        CURLcode rc = message->data.result;
        auto it = running.find(h);
        if (it == running.end()) continue;
        transfer_batch *batch = it->second;
        running.erase(it);
        release(h);
        std::lock_guard<std::mutex> hold(lock);
        batch->in_pool.erase(h);
        batch->ended.emplace_back(h, rc);
        batch->changed.notify_all();
    }
}

void transfer_pool::state::run() {
    for (;;) {
        {
            // The batches take their transfers back before the pool goes.
            std::lock_guard<std::mutex> hold(lock);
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
        std::lock_guard<std::mutex> hold(pool_.lock);
        left.assign(in_pool.begin(), in_pool.end());
    }
    for (CURL *h : left) take_back(h);
}

bool transfer_batch::add(CURL *h) {
    if (pool_.multi == nullptr || !pool_.thread.joinable()) return false;
    {
        std::lock_guard<std::mutex> hold(pool_.lock);
        in_pool.insert(h);
        pool_.to_add.emplace_back(h, this);
    }
    curl_multi_wakeup(pool_.multi);
    return true;
}

bool transfer_batch::next_end(int wait_ms, CURL **h, CURLcode *rc) {
    std::unique_lock<std::mutex> hold(pool_.lock);
    if (!changed.wait_for(hold, std::chrono::milliseconds(wait_ms),
                          [&] { return !ended.empty(); }))
        return false;
    *h = ended.front().first;
    *rc = ended.front().second;
    ended.pop_front();
    return true;
}

void transfer_batch::take_back(CURL *h) {
    std::unique_lock<std::mutex> hold(pool_.lock);
    if (in_pool.count(h) != 0) {
        pool_.to_take_back.push_back(h);
        curl_multi_wakeup(pool_.multi);
        changed.wait(hold, [&] { return in_pool.count(h) == 0; });
    }
    for (auto it = ended.begin(); it != ended.end();)
        it = it->first == h ? ended.erase(it) : std::next(it);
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
