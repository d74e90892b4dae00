/*
 * Computes SHA-256 digests, of a whole string or of content given in pieces, and converts between
 * bytes and hex text. check_object builds on the one-shot digest to compare an object with its
 * announced size and name.
 */
#include "digest.h"

#include <openssl/evp.h>

#include <new>

namespace ab_repository {

struct sha256_stream::context {
    EVP_MD_CTX *md = nullptr;
};

sha256_stream::sha256_stream() : ctx_(new context) {
    ctx_->md = EVP_MD_CTX_new();
    if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

// Defined here, where `context` is a complete type; the unique_ptr in the header could not delete
// it otherwise.
sha256_stream::~sha256_stream() {
    EVP_MD_CTX_free(ctx_->md);
}

void sha256_stream::update(const void *data, size_t size) {
    EVP_DigestUpdate(ctx_->md, data, size);
    bytes_ += size;
}

std::string sha256_stream::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_->md, digest, &length);
    // Sets the context up for the next content. The byte count goes back to 0 too, so read bytes()
    // before finish().
    EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
    bytes_ = 0;
    return to_hex(digest, length);
}

std::string sha256_hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return to_hex(digest, length);
}

// Uppercase is refused because digests are compared as text with the lowercase output of to_hex.
bool is_sha256_hex(const std::string &text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string to_hex(const unsigned char *data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        // High half first: the byte 0xa7 becomes "a7".
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0xf];
    }
    return text;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool from_hex(const std::string &text, std::string *bytes) {
    if (text.size() % 2 != 0) return false;
    // Filled apart from *bytes, which stays unchanged when a bad digit turns up halfway.
    std::string out(text.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = char(high << 4 | low);
    }
    *bytes = std::move(out);
    return true;
}

bool check_object(const std::string &bytes, uint64_t size, const std::string &sha256,
                  std::string *why) {
    // The length is compared first, which spares hashing bytes that cannot match.
    if (bytes.size() != size) {
        if (why)
            *why = "size " + std::to_string(bytes.size()) + " instead of " + std::to_string(size);
        return false;
    }
    if (sha256_hex(bytes) != sha256) {
        if (why) *why = "SHA-256 differs from " + sha256;
        return false;
    }
    return true;
}

}  // namespace ab_repository
