// Transfers from the HTTPS origin with libcurl, one at a time, on the
// thread that calls them (the download worker, never the loop): a bounded
// document into memory, and one object into its part file, resumed with a
// Range request where an earlier attempt stopped. TLS verification stays on.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_TRANSFER_H
#define ASSET_BUNDLE_SERVER_HTTPS_TRANSFER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace ab_server {

struct https_options {
    std::string ca_file;      // "" : the system's authorities
    std::string client_cert;  // "" : none
    std::string client_key;
    unsigned connect_timeout_ms = 15000;
    unsigned stall_timeout_s = 30;            // no byte for this long ends the transfer
    const std::atomic<bool> *stop = nullptr;  // set: every transfer ends now
};

// What became of one attempt.
enum class transfer_status {
    done,     // complete; for an object: its size and SHA-256 hold, it is in place
    retry,    // a network fault or an error status: try again later (a part is kept)
    refused,  // the answer can never be right (too large, not found): do not retry
    stopped,  // the server is stopping
};

struct transfer_outcome {
    transfer_status status = transfer_status::retry;
    std::string why;          // for the log, when not done
    uint64_t body_bytes = 0;  // bytes received from the origin in this attempt
};

// GETs `url` into *body; more than `max_bytes` is refused without reading
// further.
transfer_outcome https_get(const https_options &options, const std::string &url, uint64_t max_bytes,
                           std::string *body);

struct object_request {
    std::string url;
    std::string part_path;   // where the bytes gather; kept between attempts and restarts
    std::string final_path;  // the part is renamed here once verified
    uint64_t size = 0;       // announced by the file list
    std::string sha256;      // announced by the file list
};

// Fetches the object, continuing its part file with a Range request. A
// 206 whose Content-Range does not start where asked or names another
// size, a 416, or a content encoding other than identity discards the part
// (a retry then starts from zero); a 200 to a range request restarts the
// part in the same transfer. Never writes more than `size` bytes; an origin
// that sends more loses the part. `progress` is told of each piece written.
transfer_outcome https_fetch_object(const https_options &options, const object_request &request,
                                    const std::function<void(uint64_t)> &progress);

// Where the server looks for the objects and documents below `base_url`.
std::string https_join(const std::string &base_url, const std::string &path);

// True when `url` is https://HOST[:PORT][/PATH] with no white space or
// control characters; *why says what is wrong otherwise.
bool is_https_url(const std::string &url, std::string *why);

}  // namespace ab_server

#endif
