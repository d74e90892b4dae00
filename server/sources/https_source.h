// The HTTPS source: content from a signed repository on an ordinary HTTPS
// origin (docs/repository-format.md). A check runs on the check worker,
// never on the loop: it fetches and checks the metadata, then, for several
// bundles at once, downloads the objects of the newest version each
// registration group can use into the download area (STATE/downloads),
// verifies every one, and has the storage writer stage the version by the
// local source's rules. Each staged version is told at once (https_check.h).
#ifndef ASSET_BUNDLE_SERVER_HTTPS_SOURCE_H
#define ASSET_BUNDLE_SERVER_HTTPS_SOURCE_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/settings.h"
#include "metadata.h"
#include "sources/content_source.h"
#include "sources/device_chunks.h"
#include "sources/download_area.h"
#include "sources/https_download_share.h"
#include "storage/storage_writer.h"

namespace ab_server {

class https_source final : public content_source {
public:
    https_source(const server_settings &settings, storage_writer &storage)
        : settings_(settings), url_(settings.source_url), storage_(storage) {}

    std::string where() const override { return url_; }
    // What can be checked without the network: the trusted keys, the CA
    // and client files, the download area.
    int start() override;
    // The keys, the files and the bounds again, for the next check.
    int reload(const server_settings &settings) override EXCLUDES(setup_mu_);
    // Ends the transfers under way at once; parts stay for the next start.
    void stop() override { stopping_ = true; }
    void check(const check_request &request, const check_events &events) override;
    // Whether the origin's last accepted metadata publishes the version with
    // that type version (a version it no longer lists is withdrawn).
    bool still_offered(const std::string &bundle_name, const std::string &version,
                       uint32_t type_version) const override EXCLUDES(offered_mu_);

private:
    // What a check needs of `settings`, with the trusted keys loaded and the
    // files looked at; false (logged) when they cannot be used.
    bool make_setup(const server_settings &settings, download_setup *out);

    const server_settings &settings_;  // read by start() alone
    const std::string url_;
    storage_writer &storage_;
    // Set by start() and by a reload; each check takes a copy.
    mutable mutex setup_mu_;
    download_setup setup_ GUARDED_BY(setup_mu_);
    download_area area_;  // open from the start to the end
    device_chunks chunks_;  // the download threads'; kept from check to check
    bool started_ = false;
    // The check worker's: the log budgets of the download threads, kept
    // from check to check.
    std::vector<log_budget> budgets_;
    std::atomic<bool> stopping_{false};
    // What the origin offers: its last accepted metadata, written by the
    // check, read by the storage writer for an answer.
    mutable mutex offered_mu_;
    ab_repository::repository_metadata offered_ GUARDED_BY(offered_mu_);
};

}  // namespace ab_server

#endif
