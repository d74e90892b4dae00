/*
 * Downloads one URL with libcurl, verified against the given CA file alone, and returns body,
 * status, Content-Range and error text together. fetch_https runs the transfer in the calling
 * thread; meanwhile curl hands the data to write_body, which enforces the size limit, and the
 * header lines to read_header.
 */
#include "https_fetch.h"

#include <curl/curl.h>

#include <strings.h>

#include <cstring>

namespace origin_test {

namespace {

struct sink {
    fetch_result *result;
    uint64_t max_bytes;
    std::atomic<uint64_t> *progress;
};

size_t write_body(char *data, size_t size, size_t count, void *user) {
    sink *to = static_cast<sink *>(user);
    size_t bytes = size * count;
    // Tested before appending, so the body can reach max_bytes but not pass it; what came earlier
    // stays in the result.
    if (to->result->body.size() + bytes > to->max_bytes) return 0;  // aborts the transfer
    to->result->body.append(data, bytes);
    if (to->progress) to->progress->store(to->result->body.size());
    return bytes;
}

size_t read_header(char *data, size_t size, size_t count, void *user) {
    std::string line(data, size * count);
    static const char name[] = "content-range:";
    // sizeof counts the NUL, so it is 15 for a name of 14 characters, and the comparison takes one
    // less.
    if (line.size() > sizeof name && strncasecmp(line.c_str(), name, sizeof name - 1) == 0) {
        std::string value = line.substr(sizeof name - 1);
        size_t start = value.find_first_not_of(' ');
        size_t end = value.find_last_not_of("\r\n");
        if (start != std::string::npos && end != std::string::npos && end >= start)
            static_cast<fetch_result *>(user)->content_range = value.substr(start, end - start + 1);
    }
    // Lines that do not match are reported as taken too, as any other count aborts the transfer.
    return size * count;
}

}  // namespace

fetch_result fetch_https(const std::string &url, const std::string &ca_file, uint64_t max_bytes,
                         uint64_t range_from, std::atomic<uint64_t> *progress) {
    fetch_result result;
    CURL *curl = curl_easy_init();
    if (curl == nullptr) return result;
    char error[CURL_ERROR_SIZE] = "";
    sink to{&result, max_bytes, progress};
    std::string range = std::to_string(range_from) + "-";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    // Clears the default certificate directory, so an authority installed on the system cannot
    // make the check pass.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Bypasses any proxy set in the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &to);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
    if (range_from > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    result.curl_code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.http_status);
    // curl may leave the buffer empty, and the general text for the code then takes its place.
    if (result.curl_code != CURLE_OK)
        result.error = error[0] ? error : curl_easy_strerror(CURLcode(result.curl_code));
    curl_easy_cleanup(curl);
    return result;
}

}  // namespace origin_test
