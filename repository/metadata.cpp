/*
 * Turns the text of the metadata and signature files into structs and back. Both parsers hand the
 * bytes to parse_strict_json, read the fields through the get_ helpers and build a local result
 * that moves into *out only after the last check, so a refused file leaves *out as it was.
 * parse_metadata settles the format first; parse_shape_1 then walks down through bundles and
 * versions to the file list references. The inner parsers append to the struct they are given, so
 * it must be a fresh one. The two writers check nothing.
 */
#include "metadata.h"

#include <set>

#include "digest.h"
#include "repository_names.h"
#include "signatures.h"
#include "strict_json.h"

namespace ab_repository {

// The extern declarations in metadata.h give these constants external linkage; without that
// include they would be local to this file.
const char *const METADATA_FILE_NAME = "metadata.json";
const char *const SIGNATURES_FILE_NAME = "metadata.json.sig";
const char *const OBJECTS_DIR_NAME = "objects";

namespace {

// Returns false so that a caller can refuse in one statement. Each level puts its own place in
// front: a bad digest in version 1.2 of bundle maps ends up as: bundle maps: file_list of 1.2:
// "sha256" is not 64 hex digits.
bool fail(std::string *why, const std::string &where, const std::string &what) {
    if (why) *why = where.empty() ? what : where + ": " + what;
    return false;
}

// Adds to *out in list order without clearing it. An empty array passes.
bool parse_key_list(const json &object, const char *name, std::vector<std::string> *out,
                    std::string *why) {
    const json *list = nullptr;
    if (!get_array(object, name, &list, why)) return false;
    std::set<std::string> seen;
    for (const json &key : *list) {
        // The type test must come first, since get<std::string>() throws on anything but a string.
        if (!key.is_string() || !is_public_key_hex(key.get<std::string>()))
            return fail(why, name, "an entry is not a hex Ed25519 public key");
        if (!seen.insert(key.get<std::string>()).second)
            return fail(why, name, "key " + key.get<std::string>() + " listed twice");
        out->push_back(key.get<std::string>());
    }
    return true;
}

// A size of 0 passes, and the limit of UINT64_MAX means no bound on the object's size is set here.
bool parse_object_ref(const json &object, object_ref *out, std::string *why) {
    if (!object.is_object()) return fail(why, "", "not an object");
    if (!only_fields(object, {"sha256", "size"}, why)) return false;
    if (!get_text(object, "sha256", &out->sha256, why)) return false;
    if (!is_sha256_hex(out->sha256)) return fail(why, "", "\"sha256\" is not 64 hex digits");
    return get_unsigned(object, "size", UINT64_MAX, &out->size, why);
}

bool parse_version(const json &entry, published_version *out, std::string *why) {
    if (!entry.is_object()) return fail(why, "", "a version is not an object");
    if (!only_fields(entry, {"content_version", "type_version", "file_list"}, why)) return false;
    std::string name_why;
    if (!get_text(entry, "content_version", &out->content_version, why)) return false;
    if (!is_repository_name(out->content_version, &name_why))
        return fail(why, "content_version \"" + out->content_version + "\"", name_why);
    uint64_t type_version = 0;
    // The limit of UINT32_MAX is what keeps the narrowing cast below from losing bits.
    if (!get_unsigned(entry, "type_version", UINT32_MAX, &type_version, why)) return false;
    out->type_version = uint32_t(type_version);
    const json *file_list = nullptr;
    if (!get_object(entry, "file_list", &file_list, why)) return false;
    std::string ref_why;
    if (!parse_object_ref(*file_list, &out->file_list, &ref_why))
        return fail(why, "file_list of " + out->content_version, ref_why);
    return true;
}

bool parse_bundle(const json &entry, published_bundle *out, std::string *why) {
    if (!entry.is_object()) return fail(why, "", "a bundle is not an object");
    if (!only_fields(entry, {"name", "versions"}, why)) return false;
    if (!get_text(entry, "name", &out->name, why)) return false;
    std::string name_why;
    if (!is_repository_name(out->name, &name_why))
        return fail(why, "bundle name \"" + out->name + "\"", name_why);
    const json *versions = nullptr;
    if (!get_array(entry, "versions", &versions, why)) return false;
    // Versions are unique within one bundle only: two bundles may both publish a version 1.2.
    std::set<std::string> seen;
    for (const json &version_entry : *versions) {
        published_version version;
        std::string version_why;
        if (!parse_version(version_entry, &version, &version_why))
            return fail(why, "bundle " + out->name, version_why);
        if (!seen.insert(version.content_version).second)
            return fail(why, "bundle " + out->name,
                        "version " + version.content_version + " listed twice");
        out->versions.push_back(std::move(version));
    }
    return true;
}

bool parse_shape_1(const json &document, repository_metadata *out, std::string *why) {
    // "format" was already read by parse_metadata but has to stay in this list, or every document
    // would be refused for carrying it.
    if (!only_fields(document, {"format", "version", "expires", "keys", "revoked", "bundles"}, why))
        return false;
    if (!get_unsigned(document, "version", MAX_METADATA_VERSION, &out->version, why)) return false;
    if (out->version == 0) return fail(why, "", "\"version\" is 0; versions start at 1");
    uint64_t expires = 0;
    // Capped at INT64_MAX so that the cast to a signed number cannot turn negative.
    if (!get_unsigned(document, "expires", INT64_MAX, &expires, why)) return false;
    out->expires = int64_t(expires);
    if (!parse_key_list(document, "keys", &out->keys, why)) return false;
    if (!parse_key_list(document, "revoked", &out->revoked, why)) return false;
    for (const std::string &key : out->keys)
        for (const std::string &gone : out->revoked)
            if (key == gone) return fail(why, "", "key " + key + " both named and revoked");
    const json *bundles = nullptr;
    if (!get_array(document, "bundles", &bundles, why)) return false;
    std::set<std::string> seen;
    for (const json &entry : *bundles) {
        published_bundle bundle;
        if (!parse_bundle(entry, &bundle, why)) return false;
        if (!seen.insert(bundle.name).second)
            return fail(why, "", "bundle " + bundle.name + " listed twice");
        out->bundles.push_back(std::move(bundle));
    }
    return true;
}

}  // namespace

// Exceptions thrown while parsing become a plain false with a reason, so callers have one failure
// path.
bool parse_metadata(const std::string &bytes, repository_metadata *out, std::string *why) {
    try {
        json document;
        if (!parse_strict_json(bytes, &document, why)) return false;
        uint64_t format = 0;
        // Read before parse_shape_1 checks the field names, so a file of format 4 is refused as
        // "unknown format 4" and not for a field that only format 4 has.
        if (!get_unsigned(document, "format", UINT32_MAX, &format, why)) return false;
        repository_metadata metadata;
        metadata.format = uint32_t(format);
        // Formats 2 and 3 change the file lists, not the metadata's shape. A
        // later format with a shape of its own gets a parser of its own here.
        if (format != FORMAT_FILE_LIST && format != FORMAT_CHUNKED && format != FORMAT_PAGED)
            return fail(why, "", "unknown format " + std::to_string(format));
        if (!parse_shape_1(document, &metadata, why)) return false;
        *out = std::move(metadata);
        return true;
    } catch (const std::exception &e) {
        return fail(why, "", std::string("unreadable metadata: ") + e.what());
    }
}

// Bundles and versions keep the order they have in the struct. The number given to dump is the
// spaces per level: formats 1 and 2 are indented by 1, and -1 puts everything on one line.
std::string metadata_to_json(const repository_metadata &metadata) {
    // Starts as an explicit empty array because a default json is null: metadata without bundles
    // would then be written with a null, which get_array refuses on reading.
    json bundles = json::array();
    for (const published_bundle &bundle : metadata.bundles) {
        json versions = json::array();
        for (const published_version &version : bundle.versions)
            versions.push_back(
                {{"content_version", version.content_version},
                 {"type_version", version.type_version},
                 {"file_list",
                  {{"sha256", version.file_list.sha256}, {"size", version.file_list.size}}}});
        bundles.push_back({{"name", bundle.name}, {"versions", versions}});
    }
    json document = {{"format", metadata.format},   {"version", metadata.version},
                     {"expires", metadata.expires}, {"keys", metadata.keys},
                     {"revoked", metadata.revoked}, {"bundles", bundles}};
    // Every check fetches it whole: from format 3 on it is written without
    // indentation, a third smaller.
    return document.dump(metadata.format >= FORMAT_PAGED ? -1 : 1) + "\n";
}

// A signature's value is only checked to be a string; verify_signature refuses one of the wrong
// length or with other characters. An empty list passes.
bool parse_signatures(const std::string &bytes, std::vector<signature> *out, std::string *why) {
    try {
        // Tested before parsing, so the parser never works on more than 64 KiB.
        if (bytes.size() > MAX_SIGNATURES_BYTES)
            return fail(
                why, "",
                "signature file larger than " + std::to_string(MAX_SIGNATURES_BYTES) + " bytes");
        json document;
        if (!parse_strict_json(bytes, &document, why)) return false;
        if (!only_fields(document, {"signatures"}, why)) return false;
        const json *list = nullptr;
        if (!get_array(document, "signatures", &list, why)) return false;
        if (list->size() > MAX_SIGNATURES)
            return fail(why, "", "more than " + std::to_string(MAX_SIGNATURES) + " signatures");
        std::vector<signature> signatures;
        std::set<std::string> seen;
        for (const json &entry : *list) {
            signature sig;
            if (!entry.is_object()) return fail(why, "", "a signature is not an object");
            if (!only_fields(entry, {"key", "sig"}, why) ||
                !get_text(entry, "key", &sig.key, why) || !get_text(entry, "sig", &sig.value, why))
                return false;
            if (!is_public_key_hex(sig.key))
                return fail(why, "", "a signature's key is not a hex Ed25519 public key");
            // Each key is in the result at most once, so the number of entries is also the number
            // of distinct keys.
            if (!seen.insert(sig.key).second)
                return fail(why, "", "two signatures by key " + sig.key);
            signatures.push_back(std::move(sig));
        }
        *out = std::move(signatures);
        return true;
    } catch (const std::exception &e) {
        return fail(why, "", std::string("unreadable signatures: ") + e.what());
    }
}

// The reader's limits are the caller's to keep: 17 signatures, or two by one key, would be written
// here and refused by parse_signatures.
std::string signatures_to_json(const std::vector<signature> &signatures) {
    json list = json::array();
    for (const signature &sig : signatures) list.push_back({{"key", sig.key}, {"sig", sig.value}});
    return json{{"signatures", list}}.dump(1) + "\n";
}

// The pointer leads into metadata.bundles, so it holds only while the metadata lives and that
// vector is not changed. Names are compared byte for byte.
const published_bundle *find_bundle(const repository_metadata &metadata, const std::string &name) {
    for (const published_bundle &bundle : metadata.bundles)
        if (bundle.name == name) return &bundle;
    return nullptr;
}

}  // namespace ab_repository
