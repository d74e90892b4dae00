// Whether a fetched metadata file may be trusted, and what the device keeps
// between fetches to decide it. The keys of the device's key directory are
// its root keys; keys named by accepted metadata are online keys. The state
// records who brought what: which signers named each learnt key, which
// revoked each revoked key, and the highest version each signer signed that
// was accepted. When a key is revoked, all it brought goes with it. The
// caller stores the state (as JSON, in its state directory) and logs what
// the result says; nothing here touches a file or a clock.
#ifndef ASSET_BUNDLE_REPOSITORY_TRUST_H
#define ASSET_BUNDLE_REPOSITORY_TRUST_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "metadata.h"

namespace ab_repository {

// The signer of what a trust state of the earlier format held (learnt
// keys, revocations and the highest version, with nobody named): it counts
// as a root key that nothing can revoke.
extern const char *const EARLIER_STATE_SIGNER;  // "earlier-state"

struct signed_version {
    uint64_t version = 0;
    std::string sha256;  // of the metadata bytes of that version
    bool operator==(const signed_version &o) const {
        return version == o.version && sha256 == o.sha256;
    }
};

struct trust_state {
    // A learnt key -> the signers of the accepted metadata that named it.
    std::map<std::string, std::set<std::string>> learned;
    // A revoked key -> the signers of the accepted metadata that revoked it.
    std::map<std::string, std::set<std::string>> revoked;
    // A signer -> the highest metadata version it signed that was accepted.
    std::map<std::string, signed_version> signed_versions;
    bool operator==(const trust_state &o) const {
        return learned == o.learned && revoked == o.revoked && signed_versions == o.signed_versions;
    }
};

// The version floor: the highest version in `state` (0: nothing accepted
// yet), and in *sha256 the digest of its bytes.
uint64_t version_floor(const trust_state &state, std::string *sha256 = nullptr);

// The size bound on metadata.json unless the server's settings say otherwise.
constexpr uint64_t DEFAULT_MAX_METADATA_BYTES = 1024 * 1024;
// How far ahead metadata may expire unless the server's settings say
// otherwise; the publisher signs for no longer.
constexpr int64_t DEFAULT_MAX_METADATA_VALIDITY_DAYS = 400;
// Granted on top of the bound, for a device clock that lags the publisher's.
constexpr int64_t METADATA_CLOCK_LAG_SECONDS = 86400;

struct trust_inputs {
    std::vector<std::string> directory_keys;  // hex keys of the key directory: the root keys
    int64_t now = 0;                          // the device clock, seconds since the epoch
    int64_t clock_floor = 0;                  // before this the clock counts as unset
    uint64_t max_metadata_bytes = DEFAULT_MAX_METADATA_BYTES;
    int64_t max_validity_days = DEFAULT_MAX_METADATA_VALIDITY_DAYS;
};

struct trust_result {
    bool accepted = false;
    bool unchanged = false;    // accepted, and the state stays as it was
    bool clock_unset = false;  // expiry was not enforced: log it
    std::string why;           // the refusal, when not accepted
    std::string signed_by;     // the trusted key whose signature held
    bool signed_by_root = false;
    std::vector<std::string> warnings;  // what was ignored of accepted metadata: log it
    repository_metadata metadata;
    trust_state state;  // the state to keep when accepted
};

// Checks, in this order: the size bound; a valid signature by a trusted key
// (a root key or a learnt one, not revoked; a root key's signature is taken
// first); the metadata's shape; the state after the revocations it makes
// (a root key is revoked only by another root key: an online key's attempt
// is ignored with a warning; a revoked key's names, revocations and version
// records are forgotten, and so, in turn, are keys named only by it); its
// signer still trusted in that state; the version rule against that state's
// floor (lower is refused; equal must be byte-identical); the expiry (not
// past, skipped with clock_unset when now < clock_floor; and not further
// ahead than max_validity_days, counted from now or, with the clock unset,
// from clock_floor). Then the keys it names are learnt through its signer,
// and the signer's version record becomes its version.
trust_result accept_metadata(const std::string &metadata_bytes, const std::string &signature_bytes,
                             const trust_inputs &inputs, const trust_state &state);

// Reads the state as trust_state_to_json writes it, or a state of the
// earlier format (highest_version, highest_sha256, learned_keys,
// revoked_keys), whose contents it gives to EARLIER_STATE_SIGNER.
std::string trust_state_to_json(const trust_state &state);
bool parse_trust_state(const std::string &bytes, trust_state *out, std::string *why);

// The moment this library was built, as seconds since the epoch: the
// server's clock floor unless it is told otherwise.
int64_t repository_build_time();

}  // namespace ab_repository

#endif
