// The download area of the HTTPS source (STATE/downloads): where objects,
// file and chunk lists and chunks wait, verified, until their version is
// staged. Everything in it is named by a SHA-256 and checked again before
// use, so a cut or a crash leaves at worst a file that is fetched again.
//   trust             the trust state (highest metadata version, keys)
//   metadata.json     the metadata last accepted: what the source offers
//   objects/SHA256    verified objects (files) not yet staged
//   objects/SHA256.part  an object being downloaded, or a file being put
//                     together from chunks (decoded straight into it)
//   lists/SHA256      file lists of versions on the device or wanted, and
//                     the chunk lists of versions wanted; in format 3 the
//                     roots and pages of both, of versions on the device
//                     too (the next version shares most of them)
//   chunks/SHA256     raw chunks an older server kept (still used, then pruned)
//   trees/            emptied at start; an older server laid versions out here
// The area's directories are opened once, at start, and every file
// operation in them is relative to those descriptors (base/fs.h).
#ifndef ASSET_BUNDLE_SERVER_DOWNLOAD_AREA_H
#define ASSET_BUNDLE_SERVER_DOWNLOAD_AREA_H

#include <cstdint>
#include <set>
#include <string>

#include "base/fs.h"
#include "storage/verified_copy.h"

namespace ab_server {

class download_area {
public:
    // Makes the area's directories when missing (mode 0700), opens them
    // and empties trees/. 0, or -1 (logged; also when one is a link or not
    // the server's own).
    int open(const std::string &path);

    const std::string &path() const { return path_; }
    int root() const { return root_.get(); }
    int objects() const { return objects_.get(); }
    int lists() const { return lists_.get(); }
    int chunks() const { return chunks_.get(); }
    int trees() const { return trees_.get(); }
    // For what reads by path (the chunk index, staging) and for the log.
    std::string chunks_path() const { return path_ + "/chunks"; }
    std::string trees_path() const { return path_ + "/trees"; }

    // Removes from objects/, lists/ and chunks/ every file that `keep` does
    // not name (SHA256, or SHA256.part of a name kept).
    void prune(const std::set<std::string> &keep) const;

private:
    std::string path_;
    unique_fd root_, objects_, lists_, chunks_, trees_;
};

// Writes `bytes` to a new NAME.part.PID.N of `dir_fd` and renames it to
// NAME, without a sync: for files that are checked against their name
// whenever they are read. 0, or -1 (errno).
int write_checked_file(int dir_fd, const std::string &name, const std::string &bytes);

}  // namespace ab_server

#endif
