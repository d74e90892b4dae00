// The gathering of a version's content from the HTTPS source into the
// download area, once its plan is made and its room granted: every object
// the area lacks taken from a file on the device that holds it whole
// (copied and verified) or from the origin (format 1: whole, several at
// once, resumed, retried with backoff), or for a chunked version (format 2) the chunks
// the device lacks fetched and the files put together from chunks
// (https_assembly.h). Whatever lands in objects/ was verified first.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_GATHER_H
#define ASSET_BUNDLE_SERVER_HTTPS_GATHER_H

#include <atomic>
#include <string>

#include "file_list.h"
#include "sources/https_download_share.h"
#include "sources/https_plan.h"

namespace ab_server {

// Format 1: every object of the plan in objects/, verified, with `index`
// the whole files on the device. False (logged) when one cannot be had.
bool gather_whole_objects(const download_setup &setup, const std::atomic<bool> &stop,
                          check_share &share, const version_plan &plan, const local_objects &index,
                          const std::string &what);

// Format 2: the files that the device holds whole copied, the missing
// chunks fetched, the other files put together from chunks, each verified.
// False (logged) when one cannot be had.
bool gather_chunked_objects(const download_setup &setup, const std::atomic<bool> &stop,
                            check_share &share, const std::string &bundle,
                            const ab_repository::file_list &list, const version_plan &plan,
                            const local_objects &objects, bundle_chunks &chunks, chunk_lists *lists,
                            const std::string &what);

}  // namespace ab_server

#endif
