// The two files a device fetches first, metadata.json and its signatures
// metadata.json.sig, switched together. Two renames could not do it: a cut
// (a crash, a power cut) between them would leave the new signatures over
// the old metadata, which every device refuses until the next run. So each
// signed version is written into a directory of its own, and both names
// at the top of the repository are links through one link that a single
// rename replaces:
//
//   metadata.json       -> .metadata/current/metadata.json
//   metadata.json.sig   -> .metadata/current/metadata.json.sig
//   .metadata/current   -> VERSION
//   .metadata/VERSION/  metadata.json, metadata.json.sig
//
// A repository of two plain files (made by an older publisher) is moved to
// this layout at its next run, each step serving a whole pair.
#ifndef ASSET_BUNDLE_PUBLISH_SERVED_METADATA_H
#define ASSET_BUNDLE_PUBLISH_SERVED_METADATA_H

#include <cstdint>
#include <string>

namespace ab_publish {

// The metadata the repository at `dir` serves, at most `max_bytes`. False
// with *why, which for a repository without metadata is "missing".
bool read_served_metadata(const std::string &dir, size_t max_bytes, std::string *text,
                          std::string *why);

// Makes `metadata` (of `version`, one above the version served now) and
// its `signatures` what the repository at `dir` serves, both at once, and
// durable once this returns true.
bool serve_metadata(const std::string &dir, uint64_t version, const std::string &metadata,
                    const std::string &signatures, std::string *why);

}  // namespace ab_publish

#endif
