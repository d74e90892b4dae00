// Ed25519 through OpenSSL's libcrypto. A public key is known by its 32 raw
// bytes in hex (64 digits), which is also how metadata names it; key files
// are PEM (SubjectPublicKeyInfo for public keys, PKCS #8 for private ones),
// the form `openssl genpkey -algorithm ed25519` writes.
#ifndef ASSET_BUNDLE_REPOSITORY_SIGNATURES_H
#define ASSET_BUNDLE_REPOSITORY_SIGNATURES_H

#include <string>

namespace ab_repository {

// True when `text` is 64 lowercase hex digits (a public key's name).
bool is_public_key_hex(const std::string &text);

// The hex public key in a PEM public key file's text; false (with *why)
// when it is not exactly one Ed25519 public key.
bool public_key_from_pem(const std::string &pem, std::string *key_hex, std::string *why);

// True when `signature_hex` (128 hex digits) is a valid Ed25519 signature
// of `message` by `key_hex`.
bool verify_signature(const std::string &key_hex, const std::string &message,
                      const std::string &signature_hex);

// A new key pair: the private key as PKCS #8 PEM, the public one as PEM.
bool generate_key_pair(std::string *private_pem, std::string *public_pem);

// Signs `message` with the private key in `private_pem`; gives the hex
// signature and the signer's hex public key.
bool sign_message(const std::string &private_pem, const std::string &message,
                  std::string *signature_hex, std::string *key_hex, std::string *why);

}  // namespace ab_repository

#endif
