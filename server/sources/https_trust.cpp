/*
 * Decides which metadata of the origin the server acts on. The signatures and then the metadata
 * are fetched, judged by accept_metadata against the trust state saved in the download area, and
 * written back there when they change that state. Only after that are the callback and the caller
 * given the metadata. Each failure before that point returns false and leaves *out untouched, so a
 * check goes on only with accepted metadata.
 */
#include "sources/https_trust.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "base/fs.h"
#include "base/log.h"
#include "trust.h"

namespace ab_server {

namespace {

namespace repo = ab_repository;

const char trust_file_name[] = "trust";
const char metadata_file_name[] = "metadata.json";  // the last accepted
// For log texts only; the file itself is opened relative to the area's root descriptor.
std::string trust_path(const download_area &area) { return area.path() + "/" + trust_file_name; }

}  // namespace

bool fetch_trusted_metadata(const download_setup &setup, const std::atomic<bool> &stop,
                            const metadata_accepted_fn &accepted, repo::repository_metadata *out) {
    std::string signatures, metadata;
    // The buffers can be shared by all attempts because https_get clears its body first, so
    // nothing of a failed attempt is left in front of the next.
    transfer_outcome got = with_retries(setup.retries, stop, "metadata.json.sig", [&] {
        return https_get(setup.documents, https_join(setup.base_url, repo::SIGNATURES_FILE_NAME),
                         repo::MAX_SIGNATURES_BYTES, &signatures);
    });
    if (got.status == transfer_status::done)
        got = with_retries(setup.retries, stop, "metadata.json", [&] {
            return https_get(setup.documents, https_join(setup.base_url, repo::METADATA_FILE_NAME),
                             setup.metadata_max_bytes, &metadata);
        });
    // Covers both fetches, since `got` still holds the signatures' outcome when the metadata was
    // not asked for. Only a refusal is logged here.
    if (got.status != transfer_status::done) {
        if (got.status == transfer_status::refused)
            log_msg(LOG_WARNING, "the origin's metadata is refused: %s", got.why.c_str());
        return false;
    }
    repo::trust_state state;
    std::string saved, why;
    // Only a state that does not exist yet starts afresh: one that cannot
    // be read or parsed (a link, out of descriptors) would let an origin
    // roll the device back.
    bool unreadable = false;
    // A missing file (ENOENT) leaves `state` as constructed, which is the first start. Any other
    // read error, and a file that does not parse, ends the check below.
    if (fs_read_regular_at(setup.area->root(), trust_file_name, SIZE_MAX, &saved, &why) == 0)
        unreadable = !repo::parse_trust_state(saved, &state, &why);
    else if (errno != ENOENT)
        unreadable = true;
    if (unreadable) {
        log_msg(LOG_ERROR, "the trust state %s is unreadable (%s); no metadata is accepted",
                trust_path(*setup.area).c_str(), log_quote(why, 300).c_str());
        return false;
    }
    repo::trust_inputs inputs;
    inputs.directory_keys = setup.directory_keys;
    inputs.now = time(nullptr);
    // The build time serves as a lower limit for a plausible clock; a clock before it comes back
    // as clock_unset, which is logged further down while the metadata is still accepted.
    inputs.clock_floor = repo::repository_build_time();
    inputs.max_metadata_bytes = setup.metadata_max_bytes;
    inputs.max_validity_days = setup.metadata_max_validity_days;
    repo::trust_result result = repo::accept_metadata(metadata, signatures, inputs, state);
    if (!result.accepted) {
        // The refusal may quote the origin's bytes, signed or not.
        log_msg(LOG_WARNING, "the origin's metadata is refused: %s",
                log_quote(result.why, 300).c_str());
        return false;
    }
    if (result.clock_unset)
        log_msg(LOG_WARNING,
                "the clock is before the server's build date: metadata expiry is not checked");
    if (!result.unchanged) {
        // The metadata goes first and the trust state last. If the server dies between the two,
        // the old trust state is still in place and the next check judges the same metadata
        // against it again. If the first write fails, the second is not tried.
        if (fs_replace_file_at(setup.area->root(), metadata_file_name, metadata, 0600) != 0 ||
            fs_replace_file_at(setup.area->root(), trust_file_name,
                               repo::trust_state_to_json(result.state), 0600) != 0) {
            log_msg(LOG_ERROR, "cannot keep the trust state: %s; the metadata is not used",
                    strerror(errno));
            return false;
        }
        for (const std::string &warning : result.warnings)
            log_msg(LOG_WARNING, "metadata version %llu: %s",
                    static_cast<unsigned long long>(result.metadata.version), warning.c_str());
        log_msg(LOG_INFO, "metadata version %llu accepted, signed by %s key %s",
                static_cast<unsigned long long>(result.metadata.version),
                result.signed_by_root ? "root" : "online", result.signed_by.substr(0, 16).c_str());
    } else if (repo::repository_metadata kept; !load_accepted_metadata(*setup.area, &kept)) {
        // Seen before, but the copy kept of it is lost (a crash between the
        // two files, say): keep it again.
        if (fs_replace_file_at(setup.area->root(), metadata_file_name, metadata, 0600) != 0)
            log_msg(LOG_WARNING, "cannot keep the accepted metadata: %s", strerror(errno));
    }
    // What the origin offers is this metadata, whether or not it is new.
    accepted(result.metadata);
    *out = result.metadata;
    return true;
}

// Only reads and parses: the signatures are not looked at again, because fetch_trusted_metadata
// writes this file only after accepting its content. A missing or damaged file gives false, which
// fetch_trusted_metadata uses as its sign to write the copy again.
bool load_accepted_metadata(const download_area &area, repo::repository_metadata *out) {
    std::string bytes, why;
    return fs_read_regular_at(area.root(), metadata_file_name, SIZE_MAX, &bytes, &why) == 0 &&
           repo::parse_metadata(bytes, out, &why);
}

}  // namespace ab_server
