/*
 * Reads, makes and uses Ed25519 keys through OpenSSL, translating between its handles and the PEM
 * and hex texts the callers hold. PEM goes in and out through in-memory BIOs, and raw_public_key
 * gives the hex name of a key for both reading and signing. Every OpenSSL object sits in a
 * unique_ptr with its matching free function, so the early returns release what was made so far.
 */
#include "signatures.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "digest.h"

namespace ab_repository {

namespace {

struct pkey_free {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct bio_free {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

constexpr size_t key_bytes = 32;
constexpr size_t signature_bytes = 64;

// BIO_new_mem_buf does not copy, so `text` must outlive the BIO.
bio_ptr memory_bio(const std::string &text) {
    return bio_ptr(BIO_new_mem_buf(text.data(), int(text.size())));
}

// Copies what the BIO still holds: all of it after writing, or the part not yet read after a PEM
// read, which public_key_from_pem relies on.
std::string bio_text(BIO *bio) {
    char *data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, size_t(length));
}

// `length` goes in as the room in the buffer and comes back as the bytes written; *key_hex is set
// only when that is exactly 32.
bool raw_public_key(EVP_PKEY *key, std::string *key_hex) {
    unsigned char raw[key_bytes];
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != key_bytes) return false;
    *key_hex = to_hex(raw, length);
    return true;
}

}  // namespace

// 32 bytes in hex have the same form as a SHA-256, so that check serves here. It looks at the text
// only, not at whether the bytes make a usable key.
bool is_public_key_hex(const std::string &text) {
    return is_sha256_hex(text);
}

bool public_key_from_pem(const std::string &pem, std::string *key_hex, std::string *why) {
    bio_ptr bio = memory_bio(pem);
    pkey_ptr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        if (why) *why = "not a PEM public key";
        return false;
    }
    // The PEM reader accepts other key types too, such as RSA, so the type needs its own test.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        if (why) *why = "not an Ed25519 key";
        return false;
    }
    // One key per file: nothing but white space may follow it.
    std::string rest = bio_text(bio.get());
    if (rest.find_first_not_of(" \t\r\n") != std::string::npos) {
        if (why) *why = "more than one key";
        return false;
    }
    if (!raw_public_key(key.get(), key_hex)) {
        if (why) *why = "unreadable Ed25519 key";
        return false;
    }
    return true;
}

// Malformed input, an OpenSSL failure and a wrong signature all give the same false.
bool verify_signature(const std::string &key_hex, const std::string &message,
                      const std::string &signature_hex) {
    std::string raw_key, raw_signature;
    if (!is_public_key_hex(key_hex) || !from_hex(key_hex, &raw_key)) return false;
    if (signature_hex.size() != 2 * signature_bytes || !from_hex(signature_hex, &raw_signature))
        return false;
    pkey_ptr key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(raw_key.data()),
        raw_key.size()));
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    // No digest is named because Ed25519 does its own hashing and takes the whole message in one
    // call.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Compared with 1 because errors can come back negative, which a plain truth test would take
    // for success.
    return EVP_DigestVerify(
               ctx.get(), reinterpret_cast<const unsigned char *>(raw_signature.data()),
               raw_signature.size(), reinterpret_cast<const unsigned char *>(message.data()),
               message.size()) == 1;
}

// Both texts are set only after both PEM writes succeed. The private key is written without a
// passphrase.
bool generate_key_pair(std::string *private_pem, std::string *public_pem) {
    pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    bio_ptr private_bio(BIO_new(BIO_s_mem())), public_bio(BIO_new(BIO_s_mem()));
    if (!key || !private_bio || !public_bio) return false;
    if (PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1 ||
        PEM_write_bio_PUBKEY(public_bio.get(), key.get()) != 1)
        return false;
    *private_pem = bio_text(private_bio.get());
    *public_pem = bio_text(public_bio.get());
    return true;
}

// The hex public key comes from the same handle that signs, so it always belongs to the signature.
// On false neither output is set.
bool sign_message(const std::string &private_pem, const std::string &message,
                  std::string *signature_hex, std::string *key_hex, std::string *why) {
    bio_ptr bio = memory_bio(private_pem);
    pkey_ptr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        if (why) *why = "not an Ed25519 private key in PEM";
        return false;
    }
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    unsigned char signature[signature_bytes];
    size_t length = sizeof signature;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length,
                       reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) != 1 ||
        !raw_public_key(key.get(), key_hex)) {
        if (why) *why = "signing failed";
        return false;
    }
    *signature_hex = to_hex(signature, length);
    return true;
}

}  // namespace ab_repository
