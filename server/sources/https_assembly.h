// The assembly of a version downloaded from the HTTPS source: the files of
// a chunked version put together from chunks into objects/ (each checked
// against its size and SHA-256 before it counts), then the version laid
// out in trees/LIST from the verified objects, its manifest checked
// against the metadata, and the tree handed to staging; once staged, its
// objects and chunks leave the download area.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_ASSEMBLY_H
#define ASSET_BUNDLE_SERVER_HTTPS_ASSEMBLY_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "chunk_assembly.h"
#include "file_list.h"
#include "metadata.h"
#include "sources/https_download_share.h"
#include "sources/https_plan.h"

namespace ab_server {

struct assembly_totals {
    uint64_t files = 0;
    uint64_t kept_chunks = 0;     // found checked in a part kept from before
    uint64_t local_chunks = 0;    // taken from the device (versions, the area)
    uint64_t fetched_chunks = 0;  // fetched: missing, or a local one had changed
    uint64_t fetched_bytes = 0;   // their stored bytes
};

// Puts each file of `files` (entries of the chunked `list`, whose chunk
// lists are in `lists`) together into the area's objects/SHA256: its
// chunks from a part kept from before, from `index` (each read and checked
// again) or fetched, each decoded straight into the file and checked
// against its SHA-256 on the way; a file another bundle put there
// meanwhile is taken as it is. False (logged; the parts stay for the next
// check) when a chunk cannot be had or a write fails.
bool assemble_chunked_files(const download_setup &setup, const std::atomic<bool> &stop,
                            check_share &share, const ab_repository::file_list &list,
                            const std::vector<const ab_repository::file_entry *> &files,
                            const chunk_lists &lists, const ab_repository::chunk_index &index,
                            const std::string &what, progress_log *progress,
                            assembly_totals *totals);

// Lays the version out from its objects (hard links where the mode
// allows, copies otherwise), checks its manifest and has the storage writer
// stage it (and hold it for the check). True when it is staged; otherwise
// the reason was logged.
bool stage_downloaded(const download_setup &setup, const std::string &bundle,
                      const ab_repository::published_version &version,
                      const ab_repository::file_list &list, const version_plan &plan,
                      const std::string &what, check_share &share, const chunk_lists &lists,
                      bundle_chunks &chunks);

}  // namespace ab_server

#endif
