// Staging: copying a version of the content source into the storage area,
// under a temporary name that is renamed into versions/ once complete.
#ifndef ASSET_BUNDLE_SERVER_STAGING_H
#define ASSET_BUNDLE_SERVER_STAGING_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/content_rules.h"

namespace ab_server {

// Called after each file the copy made, with its size.
using staging_progress = std::function<void(uint64_t bytes)>;

// Copies `source_dir` (SOURCE/NAME/VERSION, opened without following links
// below SOURCE) into a temporary directory of the asset directory by the
// content rules, syncs the filesystem once, and renames the copy to
// versions/VERSION. 0, or -1 (logged; nothing is left behind): the source
// breaks a rule or a limit, or the copy fails. `copied` (may be empty)
// hears of each file copied.
int stage_version(const std::string &asset_dir, const std::string &version,
                  const std::string &source_dir, const content_limits &limits = content_limits{},
                  const staging_progress &copied = staging_progress());

// Makes the version laid out in `staged` (the directory `staging` of the
// asset directory `asset_fd`) durable and complete: one sync of its file
// system, its rename to VERSION of `versions_fd`, and the sync of
// versions/. 0, or -1 (errno; the staging directory is left as it was).
int commit_staged(int asset_fd, int versions_fd, int staged, const std::string &staging,
                  const std::string &version);

// Copies `length` bytes at `offset` of `in` to the same offset of `out`:
// copy_file_range where the file systems can, else through `buffer`. 0, or
// -1 (errno).
int copy_file_range_of(int in, int out, off_t offset, off_t length, std::vector<char> *buffer);

}  // namespace ab_server

#endif
