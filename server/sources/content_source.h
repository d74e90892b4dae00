// Where new content comes from: a folder of versions (local_source.h) or a
// signed repository on an HTTPS origin (https_source.h), behind one
// interface. Nothing outside the sources and the settings knows which one
// is configured (configured_source.h makes it): the loop asks for checks,
// the storage writer asks whether a version is still offered.
#ifndef ASSET_BUNDLE_SERVER_CONTENT_SOURCE_H
#define ASSET_BUNDLE_SERVER_CONTENT_SOURCE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/versions.h"

namespace ab_server {

// A bundle and type version that registrations want, with what each of
// them has and has declined: a version none of them is offered is neither
// fetched nor staged.
struct wanted_group {
    std::string bundle_name;
    uint32_t type_version = 0;
    std::vector<interest> interests;
};

// A version staged for a group (now or before), held by the check, that
// may be offered to it.
struct staged_offer {
    std::string bundle_name;
    uint32_t type_version = 0;
    std::string content_version;
};

// What a check tells as it goes, from whichever of its threads works on the
// bundle.
struct check_events {
    std::function<void(const staged_offer &)> staged;
    // The check is done with the bundle, every type version of it: once for
    // each bundle of the check, after its versions were told.
    std::function<void(const std::string &bundle_name)> bundle_done;
};

struct check_request {
    std::vector<wanted_group> wanted;  // the groups of one bundle next to each other
    uint64_t hold = 0;  // the storage writer's hold for what the check stages or finds
};

class content_source {
public:
    virtual ~content_source() = default;

    // The folder or URL, for the log.
    virtual std::string where() const = 0;
    // Start-up: checks what can be checked without the network. 0, or -1
    // (logged): the server cannot start.
    virtual int start() = 0;
    // The loop's thread, on a reload: the settings (checked already, their
    // restart-only ones unchanged) that the next check uses; a check under
    // way keeps those it began with. 0, or -1 (logged) when they cannot be
    // used: the ones before stay.
    virtual int reload(const server_settings &settings) = 0;
    // Ends the transfers under way at once; call before the check worker is
    // waited for.
    virtual void stop() = 0;
    // The check worker's thread: finds for each group the newest version of
    // its type version that some registration of it would be offered, has
    // the storage writer stage it (or hold it, when staged already) and
    // tells `events` of it as soon as it is staged.
    virtual void check(const check_request &request, const check_events &events) = 0;
    // Any thread (the storage writer's, for an answer): whether the source
    // still offers `version` of the bundle with that type version.
    virtual bool still_offered(const std::string &bundle_name, const std::string &version,
                               uint32_t type_version) const = 0;
};

}  // namespace ab_server

#endif
