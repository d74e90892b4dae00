// What asset-bundle-publish does, as functions the command line and the
// tests call: make keys, publish a source folder into a repository, name a
// new key (rotation), revoke a key. Each writes the objects first and the
// signed metadata last, so a repository copied at any moment is either the
// old one or the new one plus unused objects.
#ifndef ASSET_BUNDLE_PUBLISH_PUBLISHER_H
#define ASSET_BUNDLE_PUBLISH_PUBLISHER_H

#include <cstdint>
#include <string>
#include <vector>

#include "content_limits.h"

namespace ab_publish {

struct signing_options {
    std::string key_file;  // PEM Ed25519 private key
    std::string out_dir;   // the repository
    int64_t now = 0;       // seconds since the epoch
    int64_t valid_days = 30;  // 1 to DEFAULT_MAX_METADATA_VALIDITY_DAYS
    // The format of the versions publish adds: 1 (a file is one object), 2
    // (chunked) or 3 (chunked, file and chunk lists in pages). Metadata
    // takes the highest format it has ever named.
    uint32_t format = 1;
    // What a version may hold: by default what devices with default
    // settings take; a fleet whose devices are set higher raises them.
    ab_repository::content_limits limits = {};
};

struct publish_report {
    uint64_t metadata_version = 0;
    std::vector<std::string> added;  // "NAME VERSION" newly published
    std::vector<std::string> kept;   // "NAME VERSION" already in the repository
    // Objects (objects/): file contents (format 1), chunk lists (formats 2
    // and 3, whose lists are in pages: each page counts) and file lists.
    uint64_t objects_written = 0;    // objects that were not there before
    uint64_t objects_present = 0;    // objects already there, left untouched
    uint64_t chunks_written = 0;     // formats 2, 3: chunk objects not there before
    uint64_t chunks_present = 0;     // formats 2, 3: chunk objects already there
};

// Writes PREFIX.key (mode 0600) and PREFIX.pub; refuses to replace either.
bool make_key_pair(const std::string &prefix, std::string *why);

// Publishes every SOURCE/NAME/VERSION/ (each with its asset_bundle.mf
// stating that content version) not yet in the repository, and signs a new
// metadata version. Versions already published are left as they are.
bool publish(const signing_options &options, const std::string &source_dir, publish_report *report,
             std::string *why);

// The online keys of a repository are those its metadata names (`keys`);
// a signing key it does not name is taken for a root key, one of the
// devices' key directory. Devices take key changes that need a root key
// only from one, so the publisher refuses them from an online key.

// A new metadata version naming the key in `public_key_file` as an online
// key, signed by a root key.
bool rotate(const signing_options &options, const std::string &public_key_file,
            uint64_t *metadata_version, std::string *why);

// A new metadata version listing the key in `public_key_file` as revoked.
// A key the metadata does not name (a root key) is revoked only with a
// root key.
bool revoke(const signing_options &options, const std::string &public_key_file,
            uint64_t *metadata_version, std::string *why);

// The recovery from a leaked key: one metadata version, signed by a root
// key, that revokes the key in `leaked_key_file` and names the one in
// `new_key_file` (when not empty), one above the repository's own last
// version. Devices accept it whatever the holder of the leaked key signed,
// and forget all that it brought.
bool recover(const signing_options &options, const std::string &leaked_key_file,
             const std::string &new_key_file, uint64_t *metadata_version, std::string *why);

}  // namespace ab_publish

#endif
