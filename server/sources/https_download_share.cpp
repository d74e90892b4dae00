/*
 * Lets one thread at a time write a given object, by an entry in share.writing that lasts as long
 * as its claim.
 */
#include "sources/https_download_share.h"


namespace ab_server {

chunked_setup chunked_setup_of(const download_setup &setup) {
    return chunked_setup{setup.base_url,  setup.area,    setup.transfer,
                         setup.documents, setup.retries, setup.in_flight};
}

object_claim::object_claim(check_share &share, const std::string &sha256,
                           const std::atomic<bool> &stop, bool wait)
    : share_(share), sha256_(sha256) {
    mutex_lock hold(&share.lock);
    while (share.writing.count(sha256) != 0) {
        waited_ = true;
        if (!wait || stop.load()) return;
        // Bounded, so that a stop is noticed within about 100 ms even when no writer signals.
        share.written.wait_for_ms(&share.lock, 100);
    }
    share.writing.insert(sha256);
    held_ = true;
}

object_claim::~object_claim() {
    // A claim that gave up must not erase the entry of the thread still writing.
    if (!held_) return;
    {
        mutex_lock hold(&share_.lock);
        share_.writing.erase(sha256_);
    }
    share_.written.signal_all();
}

}  // namespace ab_server
