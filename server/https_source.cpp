/*
 * Runs repository checks on one background thread and hands the results to the event loop. A
 * request stores the wanted list and a flag under the mutex and wakes the thread, which copies the
 * list, runs the check unlocked, adds the offers to a shared list and writes to an eventfd. The
 * loop's callback then takes the offers and passes them to the function given at start. A request
 * or a stop does nothing while no worker exists.
 */
#include "https_source.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "asset_bundle/linux_platform.h"
#include "https_download.h"
#include "key_directory.h"
#include "log.h"

namespace ab_server {

namespace {

// The worker and what it shares with the loop, under `mutex`.
struct https_worker {
    // Filled before the thread starts and only read afterwards, so the worker uses it without the
    // mutex.
    download_setup setup;
    https_done_fn done = nullptr;
    void *done_ctx = nullptr;
    int event_fd = -1;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stop{false};
    bool check_asked = false;
    std::vector<https_wanted> wanted;
    std::vector<https_offer> finished;
    // Kept apart from `finished` because a check may end with no offers, and `done` is still
    // called then, with an empty list.
    bool has_finished = false;
};

https_worker *worker = nullptr;

void worker_main(https_worker *w) {
    for (;;) {
        std::vector<https_wanted> wanted;
        {
            std::unique_lock<std::mutex> lock(w->mutex);
            w->wake.wait(lock, [w] { return w->stop.load() || w->check_asked; });
            if (w->stop.load()) return;
            wanted = w->wanted;
            // Cleared in the same locked section that copies the list, so a request made during
            // the run sets it again and causes one more run.
            w->check_asked = false;
        }
        std::vector<https_offer> offers = run_https_check(w->setup, wanted, w->stop);
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            // Appended, not assigned: the loop may not yet have taken the offers of an earlier
            // check.
            w->finished.insert(w->finished.end(), offers.begin(), offers.end());
            w->has_finished = true;
        }
        uint64_t one = 1;
        // EAGAIN means the counter is full, so the descriptor is already readable and the loop
        // wakes anyway.
        if (write(w->event_fd, &one, sizeof one) < 0 && errno != EAGAIN)
            log_msg(LOG_ERROR, "cannot wake the loop: %s", strerror(errno));
    }
}

void on_worker_event(int fd, uint32_t, void *) {
    uint64_t count = 0;
    if (read(fd, &count, sizeof count) < 0) return;
    std::vector<https_offer> offers;
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        // One wakeup can take the offers of two checks; the later write then wakes the loop with
        // nothing left to hand over.
        if (!worker->has_finished) return;
        offers.swap(worker->finished);
        worker->has_finished = false;
    }
    // Called after the lock is released, so that `done` may ask for another check, which takes the
    // same mutex.
    worker->done(offers, worker->done_ctx);
}

// A file the server must read to talk to the origin.
bool readable_file(const char *what, const std::string &path) {
    if (path.empty()) return true;
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_msg(LOG_ERROR, "cannot read the %s %s: %s", what, path.c_str(), strerror(errno));
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

int https_source_start(const server_settings &settings, https_done_fn done, void *ctx) {
    auto w = std::make_unique<https_worker>();
    download_setup &setup = w->setup;
    setup.base_url = settings.source_url;
    setup.area = settings.state_dir + "/downloads";
    setup.internal_storage = settings.internal_storage;
    setup.metadata_max_bytes = settings.metadata_max_bytes;
    setup.transfer.ca_file = settings.ca_file;
    setup.transfer.client_cert = settings.client_cert;
    setup.transfer.client_key = settings.client_key;
    setup.transfer.connect_timeout_ms = settings.connect_timeout_ms;
    setup.transfer.stall_timeout_s = settings.stall_timeout_s;
    // Points into the heap object, whose address stays the same when the unique_ptr releases it
    // below.
    setup.transfer.stop = &w->stop;
    setup.attempts = settings.download_attempts;
    setup.backoff_first_ms = settings.retry_delay_ms;
    // The cap is never below the first delay: a first delay of 5000 with a cap of 1000 gives a cap
    // of 5000.
    setup.backoff_cap_ms = std::max(settings.retry_delay_cap_ms, settings.retry_delay_ms);
    std::string why;
    if (!ab_repository::load_key_directory(settings.trusted_keys, &setup.directory_keys, &why)) {
        log_msg(LOG_ERROR, "the trusted keys: %s", why.c_str());
        return -1;
    }
    if (!readable_file("CA file", settings.ca_file) ||
        !readable_file("client certificate", settings.client_cert) ||
        !readable_file("client key", settings.client_key))
        return -1;
    if (settings.client_cert.empty() != settings.client_key.empty()) {
        log_msg(LOG_ERROR, "a client certificate needs its key, and a key its certificate");
        return -1;
    }
    if (download_area_prepare(setup.area) != 0) return -1;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        log_msg(LOG_ERROR, "cannot initialise libcurl");
        return -1;
    }
    w->done = done;
    w->done_ctx = ctx;
    w->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->event_fd < 0 || ab_loop_add_fd(w->event_fd, EPOLLIN, on_worker_event, nullptr) != 0) {
        log_msg(LOG_ERROR, "cannot watch the download worker: %s", strerror(errno));
        if (w->event_fd >= 0) close(w->event_fd);
        return -1;
    }
    // Set before the loop can run the callback, which reaches the worker through this pointer.
    worker = w.release();
    worker->thread = std::thread(worker_main, worker);
    log_msg(LOG_INFO, "source %s: %zu trusted key(s), downloads in %s",
            settings.source_url.c_str(), setup.directory_keys.size(), setup.area.c_str());
    return 0;
}

void https_source_stop() {
    if (worker == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        // Set under the mutex although it is atomic: otherwise the worker could test it, miss the
        // notification and then sleep for good, and the join would hang.
        worker->stop = true;
    }
    worker->wake.notify_all();
    // The thread must have ended before the descriptor is closed and the object deleted, as it
    // uses both up to its last step.
    worker->thread.join();
    ab_loop_remove_fd(worker->event_fd);
    close(worker->event_fd);
    delete worker;
    worker = nullptr;
    curl_global_cleanup();
}

void https_source_check(const std::vector<https_wanted> &wanted) {
    if (worker == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        // Replaces the earlier list: three requests during one run lead to a single further run
        // with the third list.
        worker->wanted = wanted;
        worker->check_asked = true;
    }
    worker->wake.notify_all();
}

}  // namespace ab_server
