// The top-level metadata of a repository (metadata.json) and its detached
// signatures (metadata.json.sig), as docs/repository-format.md lays them out.
// Parsing checks the shape only; whether the metadata may be trusted is
// trust.h's job.
#ifndef ASSET_BUNDLE_REPOSITORY_METADATA_H
#define ASSET_BUNDLE_REPOSITORY_METADATA_H

#include <cstdint>
#include <string>
#include <vector>

namespace ab_repository {

// The formats this code reads. 1: a file's content is one object; 2 (chunked):
// a file names a chunk list, and its content is chunks (chunk_list.h); 3
// (paged): chunked, with file lists and chunk lists in content-addressed
// pages (list_pages.h). A metadata file of a format may name file lists of
// that format and of every earlier one.
constexpr uint32_t FORMAT_FILE_LIST = 1;
constexpr uint32_t FORMAT_CHUNKED = 2;
constexpr uint32_t FORMAT_PAGED = 3;
constexpr uint32_t NEWEST_FORMAT = FORMAT_PAGED;

// Fixed names in a repository; everything else is objects/<sha256>.
extern const char *const METADATA_FILE_NAME;    // "metadata.json"
extern const char *const SIGNATURES_FILE_NAME;  // "metadata.json.sig"
extern const char *const OBJECTS_DIR_NAME;      // "objects"

// The signature file is read whole before anything else is trusted.
constexpr uint64_t MAX_SIGNATURES_BYTES = 64 * 1024;
constexpr size_t MAX_SIGNATURES = 16;

// The largest metadata version a device takes (and so the publisher writes):
// the largest signed 64-bit number, so that every reader holds it.
constexpr uint64_t MAX_METADATA_VERSION = 9223372036854775807ull;

struct object_ref {
    std::string sha256;  // hex
    uint64_t size = 0;
};

struct published_version {
    std::string content_version;
    uint32_t type_version = 0;
    object_ref file_list;
};

struct published_bundle {
    std::string name;
    std::vector<published_version> versions;
};

struct repository_metadata {
    uint32_t format = FORMAT_FILE_LIST;
    uint64_t version = 0;              // 1 to MAX_METADATA_VERSION; only ever grows
    int64_t expires = 0;               // seconds since the epoch, UTC
    std::vector<std::string> keys;     // hex public keys named for rotation
    std::vector<std::string> revoked;  // hex public keys never to trust again
    std::vector<published_bundle> bundles;
};

struct signature {
    std::string key;    // hex public key
    std::string value;  // hex Ed25519 signature
};

// Shape checks: format known, fields present with their types and no
// others, names valid (repository_names.h), keys and digests well formed,
// no bundle, version or key listed twice, no key both named and revoked.
bool parse_metadata(const std::string &bytes, repository_metadata *out, std::string *why);

// The metadata as the publisher writes it (stable key order, a final newline).
std::string metadata_to_json(const repository_metadata &metadata);

bool parse_signatures(const std::string &bytes, std::vector<signature> *out, std::string *why);
std::string signatures_to_json(const std::vector<signature> &signatures);

// The bundle `name` in `metadata`, or null.
const published_bundle *find_bundle(const repository_metadata &metadata, const std::string &name);

}  // namespace ab_repository

#endif
