// Fetching from the test origin with libcurl, TLS verification on against a
// given CA file: what a device does, in its simplest blocking form.
#ifndef ASSET_BUNDLE_TESTS_ORIGIN_HTTPS_FETCH_H
#define ASSET_BUNDLE_TESTS_ORIGIN_HTTPS_FETCH_H

#include <atomic>
#include <cstdint>
#include <string>

namespace origin_test {

struct fetch_result {
    int curl_code = -1;  // CURLE_OK (0) when the transfer completed
    long http_status = 0;
    std::string body;
    std::string content_range;  // the Content-Range header, if any
    std::string error;          // curl's message when curl_code != 0
};

// GETs `url`, trusting only `ca_file`, never through a proxy. A body past
// `max_bytes` aborts the transfer (curl_code CURLE_WRITE_ERROR). With
// `range_from` > 0 asks for the bytes from there on. `progress`, when set,
// follows the body bytes received, for a test watching from another thread.
fetch_result fetch_https(const std::string &url, const std::string &ca_file, uint64_t max_bytes,
                         uint64_t range_from = 0, std::atomic<uint64_t> *progress = nullptr);

}  // namespace origin_test

#endif
