#include "trust.h"

#include <algorithm>
#include <set>

#include "digest.h"
#include "signatures.h"
#include "strict_json.h"

namespace ab_repository {

namespace {

bool contains(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

trust_result refuse(std::string why) {
    trust_result result;
    result.why = std::move(why);
    return result;
}

// The key that vouches for the metadata, or a refusal in *why.
bool find_trusted_signature(const std::string &bytes, const std::vector<signature> &signatures,
                            const trust_inputs &inputs, const trust_state &state,
                            std::string *signer, std::string *why) {
    bool revoked_signer = false, bad_trusted_signature = false;
    for (const signature &sig : signatures) {
        if (contains(state.revoked_keys, sig.key)) {
            revoked_signer = true;
            continue;
        }
        if (!contains(inputs.directory_keys, sig.key) && !contains(state.learned_keys, sig.key))
            continue;
        if (verify_signature(sig.key, bytes, sig.value)) {
            *signer = sig.key;
            return true;
        }
        bad_trusted_signature = true;
    }
    if (bad_trusted_signature)
        *why = "bad signature";
    else if (revoked_signer)
        *why = "signed only by a revoked key";
    else
        *why = "not signed by a trusted key";
    return false;
}

std::vector<std::string> sorted_union(std::vector<std::string> a,
                                      const std::vector<std::string> &b) {
    std::set<std::string> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    return std::vector<std::string>(all.begin(), all.end());
}

}  // namespace

trust_result accept_metadata(const std::string &metadata_bytes, const std::string &signature_bytes,
                             const trust_inputs &inputs, const trust_state &state) {
    try {
        if (metadata_bytes.size() > inputs.max_metadata_bytes)
            return refuse("metadata larger than " + std::to_string(inputs.max_metadata_bytes) +
                          " bytes");
        std::vector<signature> signatures;
        std::string why;
        if (!parse_signatures(signature_bytes, &signatures, &why)) return refuse(why);
        trust_result result;
        if (!find_trusted_signature(metadata_bytes, signatures, inputs, state, &result.signed_by,
                                    &why))
            return refuse(why);
        // Only signed bytes are parsed.
        if (!parse_metadata(metadata_bytes, &result.metadata, &why)) return refuse(why);
        const repository_metadata &metadata = result.metadata;
        std::string digest = sha256_hex(metadata_bytes);
        if (metadata.version < state.highest_version)
            return refuse("version " + std::to_string(metadata.version) + " is older than " +
                          std::to_string(state.highest_version) + ", seen before");
        if (metadata.version == state.highest_version && digest != state.highest_sha256)
            return refuse("version " + std::to_string(metadata.version) +
                          " seen before with other content");
        if (inputs.now < inputs.clock_floor)
            result.clock_unset = true;
        else if (inputs.now >= metadata.expires)
            return refuse("expired at " + std::to_string(metadata.expires) + " (now " +
                          std::to_string(inputs.now) + ")");
        result.accepted = true;
        result.unchanged = metadata.version == state.highest_version;
        result.state.highest_version = metadata.version;
        result.state.highest_sha256 = digest;
        result.state.revoked_keys = sorted_union(state.revoked_keys, metadata.revoked);
        for (const std::string &key : sorted_union(state.learned_keys, metadata.keys))
            if (!contains(result.state.revoked_keys, key)) result.state.learned_keys.push_back(key);
        return result;
    } catch (const std::exception &e) {
        return refuse(std::string("metadata check failed: ") + e.what());
    }
}

std::string trust_state_to_json(const trust_state &state) {
    json document = {{"highest_version", state.highest_version},
                     {"highest_sha256", state.highest_sha256},
                     {"learned_keys", state.learned_keys},
                     {"revoked_keys", state.revoked_keys}};
    return document.dump(1) + "\n";
}

bool parse_trust_state(const std::string &bytes, trust_state *out, std::string *why) {
    try {
        json document;
        if (!parse_strict_json(bytes, &document, why)) return false;
        if (!only_fields(document,
                         {"highest_version", "highest_sha256", "learned_keys", "revoked_keys"},
                         why))
            return false;
        trust_state state;
        if (!get_unsigned(document, "highest_version", INT64_MAX, &state.highest_version, why) ||
            !get_text(document, "highest_sha256", &state.highest_sha256, why))
            return false;
        if (state.highest_version != 0 && !is_sha256_hex(state.highest_sha256)) {
            if (why) *why = "\"highest_sha256\" is not 64 hex digits";
            return false;
        }
        for (const char *name : {"learned_keys", "revoked_keys"}) {
            const json *list = nullptr;
            if (!get_array(document, name, &list, why)) return false;
            std::vector<std::string> keys;
            for (const json &key : *list) {
                if (!key.is_string() || !is_public_key_hex(key.get<std::string>())) {
                    if (why) *why = std::string("\"") + name + "\" holds a malformed key";
                    return false;
                }
                keys.push_back(key.get<std::string>());
            }
            (std::string(name) == "learned_keys" ? state.learned_keys : state.revoked_keys) =
                sorted_union({}, keys);
        }
        *out = std::move(state);
        return true;
    } catch (const std::exception &e) {
        if (why) *why = std::string("unreadable trust state: ") + e.what();
        return false;
    }
}

int64_t repository_build_time() {
    return ASSET_BUNDLE_REPOSITORY_BUILD_TIME;
}

}  // namespace ab_repository
