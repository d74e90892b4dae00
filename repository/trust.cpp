/*
 * Decides whether signed metadata bytes are accepted and works out the state to keep afterwards.
 * accept_metadata copies the caller's state, lets settle drop what the present root keys no longer
 * support, finds a signature that holds, and only then parses the metadata, applies its
 * revocations, settles again and checks version and expiry. The caller's state is not changed; the
 * new one travels in the result. The second half turns that state into JSON and back, and credits
 * the contents of the earlier format to one fixed signer name.
 */
#include "trust.h"

#include <algorithm>
#include <utility>

#include "digest.h"
#include "signatures.h"
#include "strict_json.h"

namespace ab_repository {

// Saved states hold this text as a signer, and is_signer_name compares against it on reading. With
// another text here, states already saved with it would be refused.
const char *const EARLIER_STATE_SIGNER = "earlier-state";

namespace {

using key_set = std::set<std::string>;
using provenance = std::map<std::string, key_set>;  // a key -> the signers that brought it

// Starts from a blank result, so a refusal carries only its reason: the signer, warnings and
// clock_unset flag gathered up to then are dropped.
trust_result refuse(std::string why) {
    trust_result result;
    result.why = std::move(why);
    return result;
}

std::string short_key(const std::string &key) { return key.substr(0, 16); }

// Unlike a plain lookup in roots this also counts the earlier-state signer, so revocations of root
// keys that came from an old state file survive settle.
bool is_root(const key_set &roots, const std::string &key) {
    return key == EARLIER_STATE_SIGNER || roots.count(key) != 0;
}

// The order matters: the earlier-state signer passes before the revocations are read, and a
// revocation outweighs the key directory. A revoked key may stay in learned, so it can count again
// once the revocation goes.
bool is_trusted(const trust_state &state, const key_set &roots, const std::string &key) {
    if (key == EARLIER_STATE_SIGNER) return true;
    if (state.revoked.count(key) != 0) return false;
    return roots.count(key) != 0 || state.learned.count(key) != 0;
}

// Removes from each entry the signers `keep` refuses, judged on the state as
// it was before this pass, and the entries left without one. True when
// anything went.
template <typename Keep>
bool prune(provenance *entries, const Keep &keep) {
    std::vector<std::pair<std::string, std::string>> gone;
    for (const auto &[key, signers] : *entries)
        for (const std::string &by : signers)
            if (!keep(key, by)) gone.emplace_back(key, by);
    for (const auto &[key, by] : gone) {
        // The lookup cannot miss: each pair occurs once, and an entry goes only with its last
        // signer. If K was brought by A and B and both are refused, the first round leaves {B} and
        // the second removes K.
        auto it = entries->find(key);
        it->second.erase(by);
        if (it->second.empty()) entries->erase(it);
    }
    return !gone.empty();
}

// Forgets what keys that are no longer trusted brought, until nothing more
// goes: their revocations first (a key they revoked may be trusted again),
// then the keys they named (a key named by nobody trusted is no longer
// learnt, and what it brought goes in a later pass), then their version
// records. A root key's revocation counts only when a root key made it.
// Every pass only removes, so this ends.
void settle(trust_state *state, const key_set &roots) {
    // A removal restarts the loop with a fresh snapshot, because losing one signer can change the
    // verdict on others. Say root R, which named A, which named B, leaves the key directory: the
    // first pass drops A from learned, the second drops B, and the third erases the version
    // records of R, A and B.
    for (;;) {
        const trust_state before = *state;
        if (prune(&state->revoked, [&](const std::string &key, const std::string &by) {
                return is_trusted(before, roots, by) &&
                       (!is_root(roots, key) || is_root(roots, by));
            }))
            continue;
        if (prune(&state->learned, [&](const std::string &key, const std::string &by) {
                return by != key && is_trusted(before, roots, by);
            }))
            continue;
        // Reached only when neither map changed in this pass. Trust does not depend on version
        // records, so one sweep is enough. The earlier-state record stays, which makes its version
        // a lasting floor.
        for (auto it = state->signed_versions.begin(); it != state->signed_versions.end();)
            it = is_trusted(before, roots, it->first) ? std::next(it)
                                                      : state->signed_versions.erase(it);
        return;
    }
}

// The key that vouches for the metadata (a root key before an online one),
// or a refusal in *why.
bool find_trusted_signature(const std::string &bytes, const std::vector<signature> &signatures,
                            const trust_state &state, const key_set &roots, std::string *signer,
                            std::string *why) {
    // These only choose the refusal text. Neither ends the search, so a later valid signature
    // still wins over earlier bad or revoked ones.
    bool revoked_signer = false, bad_trusted_signature = false;
    for (bool roots_first : {true, false})
        for (const signature &sig : signatures) {
            // The first round takes only root keys and the second only the rest, whatever their
            // order in the file. This matters because accept_metadata lets only a root signer
            // revoke root keys.
            if ((roots.count(sig.key) != 0) != roots_first) continue;
            if (state.revoked.count(sig.key) != 0) {
                revoked_signer = true;
                continue;
            }
            if (!is_trusted(state, roots, sig.key)) continue;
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

// The expiry rule; an empty text when the metadata passes it.
std::string expiry_refusal(const repository_metadata &metadata, const trust_inputs &inputs,
                           bool *clock_unset) {
    int64_t counted_from = inputs.now;
    *clock_unset = inputs.now < inputs.clock_floor;
    if (*clock_unset)
        counted_from = inputs.clock_floor;
    else if (inputs.now >= metadata.expires)
        return "expired at " + std::to_string(metadata.expires) + " (now " +
               std::to_string(inputs.now) + ")";
    // With the default 400 days the limit is 400 * 86400 + 86400 = 34646400 seconds: a distance of
    // just that passes, one second more is refused.
    if (metadata.expires - counted_from >
        inputs.max_validity_days * 86400 + METADATA_CLOCK_LAG_SECONDS)
        return "expires at " + std::to_string(metadata.expires) + ", more than " +
               std::to_string(inputs.max_validity_days) + " days after " +
               (*clock_unset ? "the build date" : "now") + " (" + std::to_string(counted_from) +
               ")";
    return "";
}

}  // namespace

uint64_t version_floor(const trust_state &state, std::string *sha256) {
    const signed_version *highest = nullptr;
    // The strict comparison keeps the first signer in key order when versions tie. With no records
    // the floor is 0, so any higher version gets past the version rule.
    for (const auto &[signer, record] : state.signed_versions)
        if (highest == nullptr || record.version > highest->version) highest = &record;
    if (sha256) *sha256 = highest ? highest->sha256 : "";
    return highest ? highest->version : 0;
}

trust_result accept_metadata(const std::string &metadata_bytes, const std::string &signature_bytes,
                             const trust_inputs &inputs, const trust_state &state) {
    try {
        if (metadata_bytes.size() > inputs.max_metadata_bytes)
            return refuse("metadata larger than " + std::to_string(inputs.max_metadata_bytes) +
                          " bytes");
        std::vector<signature> signatures;
        std::string why;
        if (!parse_signatures(signature_bytes, &signatures, &why)) return refuse(why);
        const key_set roots(inputs.directory_keys.begin(), inputs.directory_keys.end());
        trust_state current = state;
        settle(&current, roots);  // the key directory may have changed since
        trust_result result;
        if (!find_trusted_signature(metadata_bytes, signatures, current, roots, &result.signed_by,
                                    &why))
            return refuse(why);
        const std::string &signer = result.signed_by;
        result.signed_by_root = roots.count(signer) != 0;
        // Only signed bytes are parsed.
        if (!parse_metadata(metadata_bytes, &result.metadata, &why)) return refuse(why);
        const repository_metadata &metadata = result.metadata;

        // The state after its revocations, which decides the floor: what a
        // revoked key brought, a higher version among it, is gone.
        trust_state next = current;
        for (const std::string &key : metadata.revoked) {
            if (key == signer) return refuse("it revokes its own signer " + short_key(signer));
            // Ignored rather than refused, so that the rest of the metadata still counts. settle
            // would drop such a revocation anyway.
            if (roots.count(key) != 0 && !result.signed_by_root) {
                result.warnings.push_back("the revocation of root key " + short_key(key) +
                                          " is ignored: online key " + short_key(signer) +
                                          " signed it, and only another root key may");
                continue;
            }
            next.revoked[key].insert(signer);
        }
        settle(&next, roots);
        // Example: root R named A, A named B, and B signs metadata that revokes A. settle removes
        // B from learned because A is revoked, then removes B's revocation because B no longer
        // counts. The signer has lost its standing, so the metadata is refused and `next` is
        // thrown away.
        if (!is_trusted(next, roots, signer))
            return refuse("it revokes the key that named its signer " + short_key(signer));

        std::string digest = sha256_hex(metadata_bytes), floor_digest;
        // Must come after the revocations. If A signed version 9 and root R version 5, metadata 6
        // from R that revokes A meets a floor of 5 and passes; against 9 it would be refused as
        // older.
        uint64_t floor = version_floor(next, &floor_digest);
        if (metadata.version < floor)
            return refuse("version " + std::to_string(metadata.version) + " is older than " +
                          std::to_string(floor) + ", seen before");
        if (metadata.version == floor && digest != floor_digest)
            return refuse("version " + std::to_string(metadata.version) +
                          " seen before with other content");
        std::string expiry = expiry_refusal(metadata, inputs, &result.clock_unset);
        if (!expiry.empty()) return refuse(expiry);

        // A self-naming would be pruned by settle, and a root key needs no namer. A revoked key
        // may be entered, but is_trusted checks revocations first.
        for (const std::string &key : metadata.keys)
            if (key != signer && roots.count(key) == 0) next.learned[key].insert(signer);
        // This cannot lower the signer's record, because the version has already been held against
        // a floor that includes that record.
        next.signed_versions[signer] = {metadata.version, digest};
        result.accepted = true;
        // Compared with the caller's state and not with `current`, so that changes made by the
        // first settle also count. It has to come before the move below.
        result.unchanged = next == state;
        result.state = std::move(next);
        return result;
    } catch (const std::exception &e) {
        return refuse(std::string("metadata check failed: ") + e.what());
    }
}

namespace {

json provenance_to_json(const provenance &entries, const char *signers_name) {
    json list = json::array();
    for (const auto &[key, signers] : entries)
        list.push_back({{"key", key}, {signers_name, json(signers)}});
    return list;
}

bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

bool is_signer_name(const std::string &text) {
    return text == EARLIER_STATE_SIGNER || is_public_key_hex(text);
}

bool parse_provenance(const json &document, const char *name, const char *signers_name,
                      provenance *out, std::string *why) {
    const json *list = nullptr;
    if (!get_array(document, name, &list, why)) return false;
    for (const json &entry : *list) {
        std::string key;
        const json *signers = nullptr;
        if (!entry.is_object() || !only_fields(entry, {"key", signers_name}, why) ||
            !get_text(entry, "key", &key, why) || !get_array(entry, signers_name, &signers, why))
            return fail(why, std::string("\"") + name + "\": an entry is malformed");
        if (!is_public_key_hex(key) || signers->empty())
            return fail(why, std::string("\"") + name + "\": an entry is malformed");
        // operator[] creates the set for a new key. Since an entry without signers was refused
        // above, a set that already holds something can only mean a repeated key.
        key_set &set = (*out)[key];
        if (!set.empty()) return fail(why, std::string("\"") + name + "\" lists a key twice");
        for (const json &by : *signers) {
            if (!by.is_string() || !is_signer_name(by.get<std::string>()) ||
                !set.insert(by.get<std::string>()).second)
                return fail(why, std::string("\"") + name + "\" holds a malformed signer");
        }
    }
    return true;
}

bool parse_signed_versions(const json &document, std::map<std::string, signed_version> *out,
                           std::string *why) {
    const json *list = nullptr;
    if (!get_array(document, "signed", &list, why)) return false;
    for (const json &entry : *list) {
        std::string key;
        signed_version record;
        // Version 0 is refused because a floor of 0 stands for nothing accepted yet.
        if (!entry.is_object() || !only_fields(entry, {"key", "version", "sha256"}, why) ||
            !get_text(entry, "key", &key, why) ||
            !get_unsigned(entry, "version", MAX_METADATA_VERSION, &record.version, why) ||
            !get_text(entry, "sha256", &record.sha256, why) || !is_signer_name(key) ||
            record.version == 0 || !is_sha256_hex(record.sha256))
            return fail(why, "\"signed\": an entry is malformed");
        if (!out->emplace(key, record).second) return fail(why, "\"signed\" lists a signer twice");
    }
    return true;
}

// The state of the earlier format: what it holds was brought by nobody
// named, and is given to EARLIER_STATE_SIGNER, which nothing revokes.
bool parse_earlier_state(const json &document, trust_state *out, std::string *why) {
    if (!only_fields(document,
                     {"highest_version", "highest_sha256", "learned_keys", "revoked_keys"}, why))
        return false;
    trust_state state;
    signed_version highest;
    if (!get_unsigned(document, "highest_version", MAX_METADATA_VERSION, &highest.version, why) ||
        !get_text(document, "highest_sha256", &highest.sha256, why))
        return false;
    // Version 0 means that nothing was accepted, so no record is made and the digest's form is not
    // checked.
    if (highest.version != 0) {
        if (!is_sha256_hex(highest.sha256))
            return fail(why, "\"highest_sha256\" is not 64 hex digits");
        state.signed_versions[EARLIER_STATE_SIGNER] = highest;
    }
    for (const char *name : {"learned_keys", "revoked_keys"}) {
        const json *list = nullptr;
        if (!get_array(document, name, &list, why)) return false;
        provenance &into = std::string(name) == "learned_keys" ? state.learned : state.revoked;
        for (const json &key : *list) {
            if (!key.is_string() || !is_public_key_hex(key.get<std::string>()))
                return fail(why, std::string("\"") + name + "\" holds a malformed key");
            // A key listed twice merges here without complaint, unlike in parse_provenance.
            into[key.get<std::string>()].insert(EARLIER_STATE_SIGNER);
        }
    }
    *out = std::move(state);
    return true;
}

}  // namespace

// The maps and sets are ordered, so equal states give equal text.
std::string trust_state_to_json(const trust_state &state) {
    json signed_list = json::array();
    for (const auto &[signer, record] : state.signed_versions)
        signed_list.push_back(
            {{"key", signer}, {"version", record.version}, {"sha256", record.sha256}});
    json document = {{"learned", provenance_to_json(state.learned, "named_by")},
                     {"revoked", provenance_to_json(state.revoked, "revoked_by")},
                     {"signed", signed_list}};
    return document.dump(1) + "\n";
}

bool parse_trust_state(const std::string &bytes, trust_state *out, std::string *why) {
    try {
        json document;
        if (!parse_strict_json(bytes, &document, why)) return false;
        // This one field picks the format. A document that mixes fields of both is refused by the
        // only_fields check on either path.
        if (document.contains("highest_version")) return parse_earlier_state(document, out, why);
        if (!only_fields(document, {"learned", "revoked", "signed"}, why)) return false;
        // Filled locally so that *out changes only when all three lists have been read.
        trust_state state;
        if (!parse_provenance(document, "learned", "named_by", &state.learned, why) ||
            !parse_provenance(document, "revoked", "revoked_by", &state.revoked, why) ||
            !parse_signed_versions(document, &state.signed_versions, why))
            return false;
        *out = std::move(state);
        return true;
    } catch (const std::exception &e) {
        if (why) *why = std::string("unreadable trust state: ") + e.what();
        return false;
    }
}

// accept_metadata does not call this: the caller has to pass the value on as
// trust_inputs::clock_floor, which defaults to 0.
int64_t repository_build_time() { return ASSET_BUNDLE_REPOSITORY_BUILD_TIME; }

}  // namespace ab_repository
