// SHA-256 through OpenSSL's libcrypto, which uses the CPU's SHA instructions
// where it has them. Digests travel as 64 lowercase hexadecimal digits.
#ifndef ASSET_BUNDLE_REPOSITORY_DIGEST_H
#define ASSET_BUNDLE_REPOSITORY_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ab_repository {

// The hex SHA-256 of `bytes`.
std::string sha256_hex(const std::string &bytes);

// A digest computed piece by piece, for content that arrives in parts.
class sha256_stream {
public:
    sha256_stream();
    ~sha256_stream();
    sha256_stream(const sha256_stream &) = delete;
    sha256_stream &operator=(const sha256_stream &) = delete;

    void update(const void *data, size_t size);
    // The hex digest of everything given so far; the stream starts anew.
    std::string finish();
    uint64_t bytes() const { return bytes_; }

private:
    struct context;
    std::unique_ptr<context> ctx_;
    uint64_t bytes_ = 0;
};

// True when `text` is 64 lowercase hexadecimal digits.
bool is_sha256_hex(const std::string &text);

// Lowercase hex of `size` bytes, and back; from_hex is false on odd length
// or a character that is not a hex digit.
std::string to_hex(const unsigned char *data, size_t size);
bool from_hex(const std::string &text, std::string *bytes);

// An object's bytes against the size and digest its file list announces.
// On false, *why says which differs.
bool check_object(const std::string &bytes, uint64_t size, const std::string &sha256,
                  std::string *why);

}  // namespace ab_repository

#endif
