// The trusted keys of a device: a directory of PEM public key files, one
// key each, named *.pub; other names are ignored. Read once at start.
#ifndef ASSET_BUNDLE_REPOSITORY_KEY_DIRECTORY_H
#define ASSET_BUNDLE_REPOSITORY_KEY_DIRECTORY_H

#include <string>
#include <vector>

namespace ab_repository {

// The hex keys of every *.pub file in `dir`, sorted. False (with *why
// naming the file) when the directory cannot be read, holds no key, or a
// *.pub file is not a regular file of at most 8 KiB holding one Ed25519
// public key, or when the directory or a *.pub file belongs to another
// user than root and the caller or may be written by a group or others.
// Files are opened without following links.
bool load_key_directory(const std::string &dir, std::vector<std::string> *keys, std::string *why);

}  // namespace ab_repository

#endif
