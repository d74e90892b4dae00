// Who may change a file or directory that a device trusts (its key
// directory and keys, the server's settings file): only root and the
// reader may own it, and nobody else may write it, since whoever may write
// it decides what the device does.
#ifndef ASSET_BUNDLE_REPOSITORY_FILE_OWNER_H
#define ASSET_BUNDLE_REPOSITORY_FILE_OWNER_H

#include <sys/stat.h>

#include <string>

namespace ab_repository {

// Whether `st` (from stat) belongs to root or the effective user and may
// be written by no group and no other user. On false, *why says which.
bool only_owner_may_write(const struct stat &st, std::string *why);

}  // namespace ab_repository

#endif
