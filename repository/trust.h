// Whether a fetched metadata file may be trusted, and what the device keeps
// between fetches to decide it: the highest metadata version accepted (with
// the digest of its bytes), the keys learned through rotation and the keys
// revoked. The caller stores the state (as JSON, in its state directory)
// and logs what the result says; nothing here touches a file or a clock.
#ifndef ASSET_BUNDLE_REPOSITORY_TRUST_H
#define ASSET_BUNDLE_REPOSITORY_TRUST_H

#include <cstdint>
#include <string>
#include <vector>

#include "metadata.h"

namespace ab_repository {

struct trust_state {
    uint64_t highest_version = 0;           // 0: nothing accepted yet
    std::string highest_sha256;             // of the metadata bytes of that version
    std::vector<std::string> learned_keys;  // named by accepted metadata, sorted
    std::vector<std::string> revoked_keys;  // revoked by accepted metadata, sorted
};

// The size bound on metadata.json unless the server's settings say otherwise.
constexpr uint64_t DEFAULT_MAX_METADATA_BYTES = 1024 * 1024;

struct trust_inputs {
    std::vector<std::string> directory_keys;  // hex keys of the trusted key directory
    int64_t now = 0;                          // the device clock, seconds since the epoch
    int64_t clock_floor = 0;                  // before this the clock counts as unset
    uint64_t max_metadata_bytes = DEFAULT_MAX_METADATA_BYTES;
};

struct trust_result {
    bool accepted = false;
    bool unchanged = false;    // the same version with the same bytes as before
    bool clock_unset = false;  // expiry was not enforced: log it
    std::string why;           // the refusal, when not accepted
    std::string signed_by;     // the trusted key whose signature held
    repository_metadata metadata;
    trust_state state;  // the state to keep when accepted
};

// Checks, in this order: the size bound, a valid signature by a trusted key
// (directory or learned keys, less every revoked key), the metadata's
// shape, the version rule (lower is refused; equal must be byte-identical)
// and the expiry (skipped, with clock_unset, when now < clock_floor).
trust_result accept_metadata(const std::string &metadata_bytes, const std::string &signature_bytes,
                             const trust_inputs &inputs, const trust_state &state);

std::string trust_state_to_json(const trust_state &state);
bool parse_trust_state(const std::string &bytes, trust_state *out, std::string *why);

// The moment this library was built, as seconds since the epoch: the
// server's clock floor unless it is told otherwise.
int64_t repository_build_time();

}  // namespace ab_repository

#endif
