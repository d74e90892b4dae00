/*
 * Turns the server settings into a download_setup and runs the checks of the HTTPS source with it.
 * start must succeed before check does any work: it opens the download area, initialises libcurl
 * and loads the metadata accepted earlier. reload swaps in a new setup under setup_mu_, and check
 * works on a copy taken under the same lock. The metadata a check accepts replaces offered_ under
 * offered_mu_, and still_offered answers from it.
 */
#include "sources/https_source.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "key_directory.h"
#include "sources/download_area.h"
#include "sources/https_check.h"
#include "sources/https_trust.h"

namespace ab_server {

namespace {

// A file the server must read to talk to the origin.
bool readable_file(const char *what, const std::string &path) {
    // An empty path is a setting left out, which passes.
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

// Fills a local setup and copies it to *out only once every test has passed, so a failure leaves
// the caller's untouched. log_budgets and device are not set here: start and check add them.
bool https_source::make_setup(const server_settings &settings, download_setup *out) {
    download_setup setup;
    setup.base_url = settings.source_url;
    setup.area = &area_;
    setup.internal_storage = settings.internal_storage;
    setup.metadata_max_bytes = settings.metadata_max_bytes;
    setup.metadata_max_validity_days = settings.metadata_max_validity_days;
    setup.limits = settings.content;
    setup.transfer.ca_file = settings.ca_file;
    setup.transfer.client_cert = settings.client_cert;
    setup.transfer.client_key = settings.client_key;
    setup.transfer.connect_timeout_ms = settings.connect_timeout_ms;
    setup.transfer.stall_timeout_s = settings.stall_timeout_s;
    setup.transfer.low_speed_limit = settings.low_speed_limit;
    setup.transfer.low_speed_time_s = settings.low_speed_time_s;
    setup.transfer.stop = &stopping_;
    // Copied once the transfer fields are filled in: one set below this line would not reach the
    // documents' options.
    setup.documents = setup.transfer;
    setup.documents.max_transfer_ms = settings.document_timeout_s * 1000;
    setup.check_timeout_s = settings.check_timeout_s;
    setup.parallel_downloads = settings.parallel_downloads;
    setup.retries.attempts = settings.download_attempts;
    setup.retries.backoff_first_ms = settings.retry_delay_ms;
    // The cap is never below the first delay: a delay of 5000 with a cap of 2000 gives a cap of
    // 5000.
    setup.retries.backoff_cap_ms = std::max(settings.retry_delay_cap_ms, settings.retry_delay_ms);
    setup.free_space_reserve = settings.free_space_reserve;
    std::string why;
    if (!ab_repository::load_key_directory(settings.trusted_keys, &setup.directory_keys, &why)) {
        log_msg(LOG_ERROR, "the trusted keys: %s", why.c_str());
        return false;
    }
    if (!readable_file("CA file", settings.ca_file) ||
        !readable_file("client certificate", settings.client_cert) ||
        !readable_file("client key", settings.client_key))
        return false;
    // Both empty or both set pass; one alone is refused.
    if (settings.client_cert.empty() != settings.client_key.empty()) {
        log_msg(LOG_ERROR, "a client certificate needs its key, and a key its certificate");
        return false;
    }
    *out = setup;
    return true;
}

int https_source::start() {
    download_setup setup;
    if (!make_setup(settings_, &setup)) return -1;
    if (area_.open(settings_.state_dir + "/downloads") != 0) return -1;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        log_msg(LOG_ERROR, "cannot initialise libcurl");
        return -1;
    }
    budgets_.assign(setup.parallel_downloads, log_budget{});
    setup.log_budgets = &budgets_;
    setup.device = &chunks_;
    {
        mutex_lock hold(&setup_mu_);
        setup_ = setup;
    }
    // Set only after every step that can fail, as check relies on it.
    started_ = true;
    {
        // Lets still_offered answer from the kept metadata before the first check has run.
        mutex_lock hold(&offered_mu_);
        load_accepted_metadata(area_, &offered_);
    }
    log_msg(LOG_INFO, "source %s: %zu trusted key(s), downloads in %s", url_.c_str(),
            setup.directory_keys.size(), area_.path().c_str());
    return 0;
}

// On failure setup_ stays as it was, so the next check runs with the former settings. The area is
// not opened again.
int https_source::reload(const server_settings &settings) {
    download_setup setup;
    if (!make_setup(settings, &setup)) return -1;
    mutex_lock hold(&setup_mu_);
    setup_ = setup;
    log_msg(LOG_INFO, "source %s: %zu trusted key(s) for the next check", url_.c_str(),
            setup.directory_keys.size());
    return 0;
}

void https_source::check(const check_request &request, const check_events &events) {
    if (!started_) {
        // Every wanted bundle is still reported done, though nothing was checked.
        for (const wanted_group &w : request.wanted) events.bundle_done(w.bundle_name);
        return;
    }
    // A reload meanwhile applies to the next check.
    download_setup setup;
    {
        mutex_lock hold(&setup_mu_);
        setup = setup_;
    }
    // Grows but never shrinks: with 4 budgets, a reload to 6 downloads adds 2, and one to 2 keeps
    // all 4.
    if (budgets_.size() < setup.parallel_downloads) budgets_.resize(setup.parallel_downloads);
    setup.log_budgets = &budgets_;
    setup.device = &chunks_;
    run_https_check(
        setup, request.wanted, storage_, request.hold, stopping_,
        [this](const ab_repository::repository_metadata &accepted) {
            mutex_lock hold(&offered_mu_);
            offered_ = accepted;
        },
        events);
}

bool https_source::still_offered(const std::string &bundle_name, const std::string &version,
                                 uint32_t type_version) const {
    mutex_lock hold(&offered_mu_);
    const ab_repository::published_bundle *bundle =
        ab_repository::find_bundle(offered_, bundle_name);
    if (bundle == nullptr) return false;
    // Both versions must match: the same content version under another type version does not
    // count.
    for (const ab_repository::published_version &v : bundle->versions)
        if (v.content_version == version && v.type_version == type_version) return true;
    return false;
}

}  // namespace ab_server
