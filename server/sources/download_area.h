// The download area of the HTTPS source (STATE/downloads): where objects,
// file and chunk lists and chunks wait, verified, until their version is
// staged. Everything in it is named by a SHA-256 and checked again before
// use, so a cut or a crash leaves at worst a file that is fetched again.
//   trust             the trust state (highest metadata version, keys)
//   metadata.json     the metadata last accepted: what the source offers
//   objects/SHA256    verified objects (files) not yet staged
//   objects/SHA256.part  an object being downloaded or assembled
//   lists/SHA256      file lists of versions on the device or wanted, and
//                     the chunk lists of versions wanted
//   chunks/SHA256     raw chunks fetched for a chunked version not yet staged
//   trees/SHA256      a version being laid out from its objects
#ifndef ASSET_BUNDLE_SERVER_DOWNLOAD_AREA_H
#define ASSET_BUNDLE_SERVER_DOWNLOAD_AREA_H

#include <cstdint>
#include <set>
#include <string>

namespace ab_server {

std::string area_objects_dir(const std::string &area);
std::string area_lists_dir(const std::string &area);
std::string area_chunks_dir(const std::string &area);
std::string area_trees_dir(const std::string &area);

// The area's directories (made when missing, mode 0700); trees/ is emptied.
// 0, or -1 (logged; also when one is a link or not the server's own).
int download_area_prepare(const std::string &area);

// Removes from objects/, lists/ and chunks/ every file that `keep` does not
// name (SHA256, or SHA256.part of a name kept).
void download_area_prune(const std::string &area, const std::set<std::string> &keep);

// Whether `path` (not followed when it is a link) is a regular file of
// `size` bytes with the SHA-256 `sha256`, read whole to know.
bool file_is_verified(const std::string &path, uint64_t size, const std::string &sha256);

// Copies the regular file `from` (not followed when it is a link) to
// `part`, checking on the way that it has `size` bytes and the SHA-256
// `sha256`, syncs it and renames it to `final_path`. False (the part
// removed) when it does not match or cannot be read or written.
bool copy_verified_file(const std::string &from, const std::string &part,
                        const std::string &final_path, uint64_t size, const std::string &sha256);

// Writes `bytes` to a new DIR/NAME.part.XXXXXX and renames it to DIR/NAME,
// without a sync: for files that are checked against their name whenever
// they are read. 0, or -1 (errno).
int write_checked_file(const std::string &dir, const std::string &name, const std::string &bytes);

}  // namespace ab_server

#endif
